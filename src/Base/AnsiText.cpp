/*
 * Decodes 8-bit text to UTF-16. Bytes up to the first NUL that pass the strict UTF-8 check are
 * decoded here by hand. Anything else goes through iconv with a code page, then windows-1252, and
 * last byte for byte as Latin-1. DecodeCodePageText first tries the declared Windows code page,
 * with a converter-free path for pure ASCII, and otherwise falls back to the installation's
 * setting through DecodeAnsiText.
 */
#include "Base/AnsiText.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"

namespace {

// Used when no code page is named, and as the second try when the named one is unknown to iconv.
constexpr const char* kDefaultCodePage = "WINDOWS-1252";

// Counts the bytes before the first NUL, or all `length` bytes when there is none.
size_t UpToNul(const void* bytes, size_t length) {
  const void* nul = bytes ? std::memchr(bytes, 0, length) : nullptr;
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - static_cast<const char*>(bytes)) : length;
}

// Expects bytes that IsStrictUtf8 accepted: no bounds or continuation checks are made here. Code
// points from U+10000 become surrogate pairs. For example U+1F600 minus 0x10000 is 0xF600, which
// gives high 0xD83D and low 0xDE00.
std::u16string DecodeUtf8(const uint8_t* s, size_t n) {
  std::u16string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    uint32_t c = s[i];
    // The lead byte alone gives the sequence length, which is only sound after the strict check.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len > 1) {
      c &= len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07;
      for (size_t k = 1; k < len; ++k) c = (c << 6) | (s[i + k] & 0x3F);
    }
    i += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Converts through iconv; false when the code page is unknown to it.
bool DecodeWith(const char* codePage, const uint8_t* s, size_t n, std::u16string& out) {
  iconv_t cd = iconv_open("UTF-16LE", codePage);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  char buffer[512];
  auto* in = const_cast<char*>(reinterpret_cast<const char*>(s));
  size_t left = n;
  // Assembles the UTF-16LE output pairs by hand, so the result does not depend on the host's byte
  // order.
  auto flush = [&](char* end) {
    for (char* p = buffer; p + 1 < end; p += 2)
      out += static_cast<char16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
  };
  while (left > 0) {
    char* o = buffer;
    size_t room = sizeof buffer;
    const size_t r = iconv(cd, &in, &left, &o, &room);
    flush(o);
    if (r == static_cast<size_t>(-1)) {
      // E2BIG only means the 512-byte buffer filled; it was flushed above, so conversion resumes
      // where iconv stopped.
      if (errno == E2BIG) continue;
      // A byte the code page does not define (or a cut multi-byte character).
      out += u'\uFFFD';
      ++in;
      --left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return true;
}

}  // namespace

bool IsStrictUtf8(const void* bytes, size_t length) {
  const auto* s = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length;) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min;
    // C0, C1 and F5 to FF never start a valid sequence; C0 and C1 could only begin overlong
    // two-byte forms.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text.
    if (length - i < len) return false;
    uint32_t c = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // The minimum rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::u16string DecodeAnsiTextAs(const void* bytes, size_t length, std::string_view codePage) {
  if (!bytes) return {};
  const size_t n = UpToNul(bytes, length);
  const auto* s = static_cast<const uint8_t*>(bytes);
  // Pure ASCII passes this check, so it takes the hand decoder too.
  if (IsStrictUtf8(s, n)) return DecodeUtf8(s, n);
  std::u16string out;
  const std::string name(codePage.empty() ? kDefaultCodePage : codePage);
  // Each DecodeWith clears `out` first, so a failed first try leaves nothing behind.
  if (DecodeWith(name.c_str(), s, n, out) || DecodeWith(kDefaultCodePage, s, n, out)) return out;
  // No converter at all: the bytes as Latin-1.
  out.assign(s, s + n);
  return out;
}

namespace {

// Code pages whose bytes below 0x80 are ASCII: the Windows pages 1250 to 1258, ASCII itself,
// Latin-1 and UTF-8.
bool KeepsAscii(uint32_t codePage) {
  return (codePage >= 1250 && codePage <= 1258) || codePage == 20127 || codePage == 28591 || codePage == 65001;
}

}  // namespace

std::u16string DecodeCodePageText(const void* bytes, size_t length, uint32_t codePage) {
  if (!bytes) return {};
  const size_t n = UpToNul(bytes, length);
  const auto* s = static_cast<const uint8_t*>(bytes);
  // Most document properties are plain ASCII: no converter needed to read them.
  if (KeepsAscii(codePage) && std::all_of(s, s + n, [](uint8_t b) { return b < 0x80; })) return std::u16string(s, s + n);
  std::string name;
  switch (codePage) {
    case 65001: name = "UTF-8"; break;
    case 10000: name = "MACINTOSH"; break;
    case 20127: name = "ASCII"; break;
    case 28591: name = "ISO-8859-1"; break;
    default: name = "CP" + std::to_string(codePage); break;
  }
  std::u16string out;
  if (DecodeWith(name.c_str(), s, n, out)) return out;
  // Passes the original length on, so the UTF-8 check and the installation's code page are applied
  // afresh.
  return DecodeAnsiText(bytes, length);
}

std::u16string DecodeAnsiText(const void* bytes, size_t length) {
  // The setting is read on every call, so a changed "AnsiCodePage" takes effect at once.
  return DecodeAnsiTextAs(bytes, length, Utf16ToUtf8(GetBaseCfg(u"AnsiCodePage")));
}
