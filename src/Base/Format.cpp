/*
 * Renders a printf-style UTF-16 format against a typed argument list, all or nothing. Render
 * copies literal runs and %% as it walks the format. It hands each placeholder, parsed by
 * ParsePlaceholder, to AppendText, AppendFloating or AppendInteger by its conversion, taking one
 * FormatArg per placeholder in order. Any refusal, or an argument count that differs from the
 * placeholder count, makes FormatText return the format unchanged and throw away the partial
 * output.
 */
#include "Base/Format.h"

#include <cstdio>
#include <string>

#include "Base/TextConvert.h"

namespace {

constexpr int kMaxWidth = 256;
constexpr int kMaxPrecision = 256;

struct Placeholder {
  bool left = false;
  bool plus = false;
  bool blank = false;
  bool alternate = false;
  bool zero = false;
  int width = 0;
  int precision = -1;  // none given
  // Set by ll or I64; only an unsigned conversion of a negative signed argument looks at it.
  bool wide64 = false;
  char16_t conversion = 0;
};

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Reads digits without overflow; anything above `cap` becomes `cap`.
int ReadCappedNumber(std::u16string_view format, size_t& pos, int cap) {
  int value = 0;
  while (pos < format.size() && IsDigit(format[pos])) {
    // Once the value passes the cap it stops growing, so it never exceeds 2569 and cannot
    // overflow; "300" reads 3, 30, 300 and returns 256, and any further digits are still consumed.
    if (value <= cap) value = value * 10 + (format[pos] - u'0');
    ++pos;
  }
  return value > cap ? cap : value;
}

bool StartsWith(std::u16string_view text, size_t pos, std::u16string_view prefix) {
  return text.substr(pos, prefix.size()) == prefix;
}

// Parses the placeholder whose '%' stands just before `pos`; false when it is not understood.
bool ParsePlaceholder(std::u16string_view format, size_t& pos, Placeholder& p) {
  // Flags may repeat and come in any order; the loop stops at the first character that is not a
  // flag.
  for (; pos < format.size(); ++pos) {
    const char16_t c = format[pos];
    if (c == u'-') p.left = true;
    else if (c == u'+') p.plus = true;
    else if (c == u' ') p.blank = true;
    else if (c == u'#') p.alternate = true;
    else if (c == u'0') p.zero = true;
    else break;
  }
  // With no digits the width stays 0, so a '*' is left to be read as the conversion and is refused
  // below; "%.f" gives precision 0.
  p.width = ReadCappedNumber(format, pos, kMaxWidth);
  if (pos < format.size() && format[pos] == u'.') {
    ++pos;
    p.precision = ReadCappedNumber(format, pos, kMaxPrecision);
  }
  // The two- and three-unit length forms are tried before the single h, l and L, so "ll" is not
  // read as l followed by the conversion l.
  if (StartsWith(format, pos, u"I64") || StartsWith(format, pos, u"ll")) {
    p.wide64 = true;
    pos += format[pos] == u'I' ? 3 : 2;
  } else if (StartsWith(format, pos, u"I32") || StartsWith(format, pos, u"hh")) {
    pos += format[pos] == u'I' ? 3 : 2;
  } else if (pos < format.size() &&
             (format[pos] == u'h' || format[pos] == u'l' || format[pos] == u'L')) {
    ++pos;
  }
  // A '%' at the very end of the format, or a placeholder that ends after its length, is refused
  // here.
  if (pos >= format.size()) return false;
  p.conversion = format[pos++];
  switch (p.conversion) {
    case u's': case u'd': case u'i': case u'u': case u'x': case u'X': case u'o': case u'c':
    case u'f': case u'F': case u'e': case u'E': case u'g': case u'G':
      return true;
    default:
      return false;
  }
}

void AppendPadded(std::u16string& out, const Placeholder& p, std::u16string_view body) {
  // Padding counts UTF-16 units and is blanks only; zero padding has already been put into the
  // digits by the caller.
  const size_t pad = body.size() < static_cast<size_t>(p.width) ? p.width - body.size() : 0;
  if (!p.left) out.append(pad, u' ');
  out.append(body);
  if (p.left) out.append(pad, u' ');
}

std::u16string Digits(uint64_t value, unsigned base, bool upper) {
  const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(digitSet[value % base]));
    value /= base;
  } while (value != 0);
  return digits;
}

bool AppendInteger(std::u16string& out, const Placeholder& p, const FormatArg& arg) {
  const int64_t* asSigned = arg.Signed();
  const uint64_t* asUnsigned = arg.Unsigned();
  // A text or floating argument under an integer conversion refuses the whole format.
  if (asSigned == nullptr && asUnsigned == nullptr) return false;

  if (p.conversion == u'c') {
    // A signed code point is taken as its low 32 bits, so -1 becomes 0xFFFFFFFF and is shown as
    // U+FFFD.
    const uint64_t cp = asSigned ? static_cast<uint32_t>(*asSigned) : *asUnsigned;
    std::u16string body;
    if (cp == 0) {
      // A NUL would end the text for every reader of it; it is left out.
    } else if (cp <= 0xFFFF) {
      body.push_back(static_cast<char16_t>(cp));
    } else if (cp <= 0x10FFFF) {
      // Code points above U+FFFF become a surrogate pair: 0x1F600 minus 0x10000 is 0xF600, giving
      // 0xD83D and 0xDE00.
      body.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      body.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      body.push_back(u'\uFFFD');
    }
    AppendPadded(out, p, body);
    return true;
  }

  const bool signedConversion = p.conversion == u'd' || p.conversion == u'i';
  bool negative = false;
  uint64_t magnitude;
  // An unsigned argument is shown as its plain value under every integer conversion, so %d of an
  // unsigned never shows a sign.
  if (asUnsigned) {
    magnitude = *asUnsigned;
  } else if (signedConversion) {
    negative = *asSigned < 0;
    // Negating through uint64_t keeps INT64_MIN representable: its magnitude becomes
    // 9223372036854775808.
    magnitude = negative ? 0 - static_cast<uint64_t>(*asSigned) : static_cast<uint64_t>(*asSigned);
  } else {
    // A negative value under an unsigned conversion shows its two's complement, 32 bits wide
    // unless the placeholder asks for 64.
    magnitude = p.wide64 ? static_cast<uint64_t>(*asSigned) : static_cast<uint32_t>(*asSigned);
  }

  const unsigned base = (p.conversion == u'x' || p.conversion == u'X') ? 16
                        : p.conversion == u'o'                        ? 8
                                                                      : 10;
  std::u16string digits;
  // Precision 0 with value 0 prints no digits; under %o with '#' the leading "0" is still added
  // below.
  if (!(p.precision == 0 && magnitude == 0)) digits = Digits(magnitude, base, p.conversion == u'X');
  if (p.precision > 0 && digits.size() < static_cast<size_t>(p.precision)) {
    digits.insert(0, p.precision - digits.size(), u'0');
  }
  std::u16string prefix;
  if (signedConversion) {
    if (negative) prefix = u"-";
    else if (p.plus) prefix = u"+";
    else if (p.blank) prefix = u" ";
  }
  // The 0x prefix is left off for zero, so %#x of 0 gives "0".
  if (p.alternate && base == 16 && magnitude != 0) prefix += p.conversion == u'X' ? u"0X" : u"0x";
  if (p.alternate && base == 8 && (digits.empty() || digits[0] != u'0')) digits.insert(0, 1, u'0');

  // Zero padding goes between the prefix and the digits and is dropped when '-' or a precision is
  // given; %08d of -42 has prefix "-" and digits "42", 3 units used, so five zeros make
  // "-0000042".
  if (p.zero && !p.left && p.precision < 0) {
    const size_t used = prefix.size() + digits.size();
    if (used < static_cast<size_t>(p.width)) digits.insert(0, p.width - used, u'0');
  }
  AppendPadded(out, p, prefix + digits);
  return true;
}

bool AppendFloating(std::u16string& out, const Placeholder& p, const FormatArg& arg) {
  if (!arg.IsNumber()) return false;
  // The placeholder is rebuilt from checked parts only, so the C library sees nothing else.
  std::string cFormat = "%";
  if (p.left) cFormat += '-';
  if (p.plus) cFormat += '+';
  if (p.blank) cFormat += ' ';
  if (p.alternate) cFormat += '#';
  if (p.zero) cFormat += '0';
  if (p.width > 0) cFormat += std::to_string(p.width);
  if (p.precision >= 0) cFormat += '.' + std::to_string(p.precision);
  cFormat += static_cast<char>(p.conversion);

  const double value = arg.Number();
  // The first call only measures; the second writes into a buffer one byte longer for the NUL,
  // which resize then drops.
  const int size = std::snprintf(nullptr, 0, cFormat.c_str(), value);
  if (size < 0) return false;
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), cFormat.c_str(), value);
  text.resize(static_cast<size_t>(size));
  // The C library output is widened byte by byte, each byte becoming one UTF-16 unit.
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return true;
}

bool AppendText(std::u16string& out, const Placeholder& p, const FormatArg& arg) {
  if (!arg.IsText()) return false;
  std::u16string_view text = arg.Text();
  // Precision cuts the text to that many UTF-16 units before the width pads what is left.
  if (p.precision >= 0 && text.size() > static_cast<size_t>(p.precision)) {
    text = text.substr(0, p.precision);
  }
  AppendPadded(out, p, text);
  return true;
}

bool Render(std::u16string_view format, std::span<const FormatArg> args, std::u16string& out) {
  size_t next = 0;
  size_t pos = 0;
  while (pos < format.size()) {
    const size_t percent = format.find(u'%', pos);
    if (percent == std::u16string_view::npos) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, percent - pos));
    pos = percent + 1;
    if (pos < format.size() && format[pos] == u'%') {
      out.push_back(u'%');
      ++pos;
      continue;
    }
    Placeholder p;
    if (!ParsePlaceholder(format, pos, p)) return false;
    if (next >= args.size()) return false;
    const FormatArg& arg = args[next++];
    bool fits;
    switch (p.conversion) {
      case u's': fits = AppendText(out, p, arg); break;
      case u'f': case u'F': case u'e': case u'E': case u'g': case u'G':
        fits = AppendFloating(out, p, arg);
        break;
      default: fits = AppendInteger(out, p, arg); break;
    }
    if (!fits) return false;
  }
  return next == args.size();
}

}  // namespace

// The UTF-8 text is converted into an owned u16string held in the variant, so Text returns a view
// into this FormatArg itself.
FormatArg::FormatArg(std::string_view utf8) : value_(Utf8ToUtf16(utf8)) {}

bool FormatArg::IsText() const {
  return std::holds_alternative<std::u16string_view>(value_) ||
         std::holds_alternative<std::u16string>(value_);
}

bool FormatArg::IsInteger() const {
  return std::holds_alternative<int64_t>(value_) || std::holds_alternative<uint64_t>(value_);
}

bool FormatArg::IsNumber() const { return IsInteger() || std::holds_alternative<double>(value_); }

std::u16string_view FormatArg::Text() const {
  if (const auto* view = std::get_if<std::u16string_view>(&value_)) return *view;
  if (const auto* owned = std::get_if<std::u16string>(&value_)) return *owned;
  return {};
}

// Integers are widened to double so floating conversions can take them; a text gives 0, though
// AppendFloating refuses texts before calling this.
double FormatArg::Number() const {
  if (const auto* v = std::get_if<double>(&value_)) return *v;
  if (const auto* v = std::get_if<int64_t>(&value_)) return static_cast<double>(*v);
  if (const auto* v = std::get_if<uint64_t>(&value_)) return static_cast<double>(*v);
  return 0;
}

std::u16string FormatText(std::u16string_view format, std::span<const FormatArg> args) {
  std::u16string out;
  if (!Render(format, args, out)) return std::u16string(format);
  return out;
}

std::u16string FormatText(std::u16string_view format, std::initializer_list<FormatArg> args) {
  return FormatText(format, std::span<const FormatArg>(args.begin(), args.size()));
}

std::u16string FormatText(const char* format, std::initializer_list<FormatArg> args) {
  // A null format is treated as the empty text.
  const std::u16string wide = Utf8ToUtf16(format ? std::string_view(format) : std::string_view());
  return FormatText(std::u16string_view(wide),
                    std::span<const FormatArg>(args.begin(), args.size()));
}
