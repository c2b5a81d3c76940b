// The one formatter of the system's printf-style texts (language lines, size texts, journal lines).
//
//   FormatText(u"%s has %u files", {name, count})
//
// The arguments are a typed list, and every placeholder is checked against it before anything is
// written: when their number or kind does not fit, or a placeholder is not understood, the result
// is the format text unchanged. So a bad language line shows its raw text instead of crashing.
//
// Placeholders: %[flags][width][.precision][length]conversion
//   flags       - + blank # 0
//   width       decimal digits, capped at 256 ('*' is not accepted)
//   precision   '.' and decimal digits, capped at 256
//   length      h hh l ll L I32 I64 (only ll / I64 matter: they make %u %x %o of a negative
//               signed argument wrap at 64 bits instead of 32)
//   conversion  s (a text; %ls and %hs too), d i u x X o c (an integer), f F e E g G (a number:
//               a floating or an integer argument), and %% for a '%'.
// %n, %p, %S, %C and anything else make the whole format refused. Widths and precisions count
// UTF-16 units.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

class FormatArg {
 public:
  // Texts are referred to, not copied: a FormatArg lives only as long as the call it is made for.
  FormatArg(std::u16string_view text) : value_(text) {}
  FormatArg(const std::u16string& text) : value_(std::u16string_view(text)) {}
  FormatArg(const char16_t* text)
      : value_(text ? std::u16string_view(text) : std::u16string_view()) {}
  // UTF-8 texts (names from the operating system) are converted and kept.
  FormatArg(std::string_view utf8);
  FormatArg(const std::string& utf8) : FormatArg(std::string_view(utf8)) {}
  FormatArg(const char* utf8) : FormatArg(utf8 ? std::string_view(utf8) : std::string_view()) {}

  template <std::signed_integral T>
  FormatArg(T value) : value_(static_cast<int64_t>(value)) {}
  template <std::unsigned_integral T>
  FormatArg(T value) : value_(static_cast<uint64_t>(value)) {}
  template <std::floating_point T>
  FormatArg(T value) : value_(static_cast<double>(value)) {}

  bool IsText() const;
  bool IsInteger() const;
  bool IsNumber() const;  // an integer or a floating value

  std::u16string_view Text() const;
  double Number() const;
  const int64_t* Signed() const { return std::get_if<int64_t>(&value_); }
  const uint64_t* Unsigned() const { return std::get_if<uint64_t>(&value_); }

 private:
  std::variant<std::u16string_view, std::u16string, int64_t, uint64_t, double> value_;
};

std::u16string FormatText(std::u16string_view format, std::initializer_list<FormatArg> args = {});
std::u16string FormatText(std::u16string_view format, std::span<const FormatArg> args);
// Formats written in the source as UTF-8 literals.
std::u16string FormatText(const char* format, std::initializer_list<FormatArg> args = {});
