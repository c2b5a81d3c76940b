/*
 * Converts between UTF-8 and UTF-16 one code point at a time: each decoder yields a char32_t
 * value, and AppendUtf16 or AppendUtf8 writes it in the target form. Malformed input never stops a
 * conversion. Each bad UTF-8 sequence or unpaired surrogate becomes one caller-chosen code point
 * (U+FFFD, or '_' for names), and the scan goes on.
 */
#include "Base/TextConvert.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // Above the BMP the value is split into a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
    // which gives 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string EncodeUtf16(std::u16string_view text, char32_t unpaired) {
  std::string out;
  // Every unit gives at least one byte, and a pair gives four, so the input length is a lower
  // bound for the reservation.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        // Joins the pair back into one code point: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600, written as four bytes.
        char32_t cp = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        AppendUtf8(out, cp);
        ++i;
        continue;
      }
      // A high surrogate without a following low one yields one replacement, and the next unit is
      // then examined on its own.
      AppendUtf8(out, unpaired);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      AppendUtf8(out, unpaired);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto* b = reinterpret_cast<const uint8_t*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    uint8_t lead = b[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    size_t extra;
    char32_t cp;
    char32_t minimum;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms. Leads
    // 0xF5..0xFF and stray continuation bytes fall to the else branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1; cp = lead & 0x1F; minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2; cp = lead & 0x0F; minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3; cp = lead & 0x07; minimum = 0x10000;
    } else {
      AppendUtf16(out, kReplacement);
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= extra; ++j) {
      // Stops at the first byte that is not a continuation, or at the end of the input; j is then
      // that byte's index, so j <= extra marks a short sequence.
      if (i + j >= n || (b[i + j] & 0xC0) != 0x80) break;
      cp = (cp << 6) | (b[i + j] & 0x3F);
    }
    if (j <= extra || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Invalid or cut-off: one replacement for the lead and the continuation bytes seen.
      AppendUtf16(out, kReplacement);
      // Skips the lead and the j-1 continuation bytes already read, so the byte that broke the
      // sequence is decoded afresh: E2 82 41 gives one U+FFFD and then 'A'.
      i += (j > 1) ? j : 1;
      continue;
    }
    AppendUtf16(out, cp);
    i += extra + 1;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) { return EncodeUtf16(text, kReplacement); }

std::string Utf16NameToUtf8(std::u16string_view name) { return EncodeUtf16(name, U'_'); }
