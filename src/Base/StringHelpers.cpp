/*
 * Compares, searches, trims, splits and copies UTF-16 text. Most comparisons fold only ASCII
 * letters through the small helpers below. The path functions instead map each unit through
 * towupper_l in one C.UTF-8 locale made on first use, and fall back to ASCII when that locale
 * cannot be made. Copies go either into caller buffers or into new checked-heap blocks.
 */
#include "Base/StringHelpers.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "Base/CheckedHeap.h"

namespace {

bool IsUpperAscii(char16_t c) { return c >= u'A' && c <= u'Z'; }
bool IsLowerAscii(char16_t c) { return c >= u'a' && c <= u'z'; }
char16_t LowerAscii(char16_t c) { return IsUpperAscii(c) ? static_cast<char16_t>(c + 32) : c; }

// Only a first argument that is an ASCII letter is folded; any other unequal pair stays different.
bool SameLetterNoCase(char16_t a, char16_t b) {
  return a == b || ((IsUpperAscii(a) || IsLowerAscii(a)) && LowerAscii(a) == LowerAscii(b));
}

bool IsBlankOrTab(char16_t c) { return c == u' ' || c == u'\t'; }

// The process's locale may be anything (or "C"); path comparison wants the full case mapping, so
// it uses its own C.UTF-8 locale object, made once.
locale_t CaseLocale() {
  // newlocale returns 0 when C.UTF-8 is unavailable; the static keeps that result, and UpperUnit
  // then folds ASCII only.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char16_t UpperUnit(char16_t c, locale_t locale) {
  if (c < 0x80 || locale == static_cast<locale_t>(0)) {
    return IsLowerAscii(c) ? static_cast<char16_t>(c - 32) : c;
  }
  // Surrogate units are not code points on their own, so they are left unmapped.
  if (c >= 0xD800 && c <= 0xDFFF) return c;  // halves of pairs map to themselves
  const wint_t upper = towupper_l(c, locale);
  // A mapping that leaves the 16-bit range would change the text's length; keep the unit.
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : c;
}

}  // namespace

int CompareNoCase(const char16_t* a, const char16_t* b, size_t n) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i];
    char16_t y = b[i];
    if (x == y) continue;
    // Folding happens only when both are letters of opposite case; other pairs compare raw, so 'Z'
    // (0x5A) sorts before '_' (0x5F) and 'a' (0x61).
    if ((IsUpperAscii(x) && IsLowerAscii(y)) || (IsLowerAscii(x) && IsUpperAscii(y))) {
      x = LowerAscii(x);
      y = LowerAscii(y);
      if (x == y) continue;
    }
    return x < y ? -1 : 1;
  }
  return 0;
}

bool SameAsciiNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return SameLetterNoCase(static_cast<unsigned char>(x), static_cast<unsigned char>(y));
         });
}

bool ContainsNoCase(std::u16string_view text, std::u16string_view pattern) {
  if (pattern.size() > text.size()) return false;
  // The length guard above keeps this subtraction from wrapping; an empty pattern matches at start
  // 0.
  for (size_t start = 0; start <= text.size() - pattern.size(); ++start) {
    size_t j = 0;
    while (j < pattern.size() && SameLetterNoCase(text[start + j], pattern[j])) ++j;
    if (j == pattern.size()) return true;
  }
  return false;
}

std::u16string UpperCasedPath(std::u16string_view text) {
  std::u16string upper(text);
  const locale_t locale = CaseLocale();
  for (char16_t& c : upper) c = UpperUnit(c, locale);
  return upper;
}

bool SamePathNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  const locale_t locale = CaseLocale();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && UpperUnit(a[i], locale) != UpperUnit(b[i], locale)) return false;
  }
  return true;
}

void TrimBlanks(std::u16string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlankOrTab(text[begin])) ++begin;
  while (end > begin && IsBlankOrTab(text[end - 1])) --end;
  // Blank-only text ends with begin equal to end and becomes empty.
  text = text.substr(begin, end - begin);
}

bool SplitWildcard(std::u16string_view pattern, std::u16string& prefix, std::u16string& suffix) {
  if (pattern.empty()) return false;
  const size_t star = pattern.find(u'*');
  // "*.doc" keeps the whole pattern as its prefix, star included.
  if (star == std::u16string_view::npos || star == 0) {
    prefix.assign(pattern);
    suffix.clear();
  } else {
    prefix.assign(pattern.substr(0, star));
    suffix.assign(pattern.substr(star + 1));
  }
  return true;
}

void ReplaceAll(std::u16string& target, std::u16string_view find, std::u16string_view replacement,
                bool rescan) {
  if (find.empty()) return;
  // Rescanning a replacement that holds the pattern would match it forever. Without that, every
  // further match must take at least one unit of the not yet searched tail, so rescanning ends.
  if (replacement.find(find) != std::u16string_view::npos) rescan = false;
  size_t at = 0;
  while ((at = target.find(find, at)) != std::u16string::npos) {
    target.replace(at, find.size(), replacement);
    // With rescan, `at` stays at the replacement's start: three CRs with two CRs replaced by one
    // become two CRs, then one.
    if (!rescan) at += replacement.size();
  }
}

void CopyTruncated(char16_t* destination, size_t capacity, std::u16string_view text) {
  if (destination == nullptr || capacity == 0 || text.empty()) return;
  // Capacity 5 and a 7-unit text copy 4 units and put the NUL at index 4.
  const size_t count = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(destination, text.data(), count * sizeof(char16_t));
  destination[count] = 0;
}

char16_t* CopyToCheckedHeap(std::u16string_view text, uint16_t tag) {
  // Below 0x7FFFFFFF units, (size + 1) * 2 is at most 0xFFFFFFFE, so the 32-bit block size cannot
  // wrap.
  if (text.size() >= std::numeric_limits<uint32_t>::max() / sizeof(char16_t)) return nullptr;
  const auto bytes = static_cast<uint32_t>((text.size() + 1) * sizeof(char16_t));
  auto* copy = static_cast<char16_t*>(AllocMem(bytes, tag));
  // An empty view's data may be null, which memcpy must not receive.
  if (!text.empty()) std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
  copy[text.size()] = 0;
  return copy;
}
