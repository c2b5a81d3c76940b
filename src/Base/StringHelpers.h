// The system's own string helpers on UTF-16 text: case-insensitive comparisons that fold only the
// ASCII letters, trimming, wildcard splitting, replacement, and copies into fixed buffers and
// checked-heap buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Compares n units of a and b (NULs included, so both must hold n units). Units that differ only
// as an ASCII upper- and lower-case letter are equal; every other pair compares by its raw code
// unit, so 'A' < 'b' but 'Z' < '_'. -1, 0 or 1.
int CompareNoCase(const char16_t* a, const char16_t* b, size_t n);

// Whether two 8-bit texts are equal with their ASCII letters compared without case (other bytes as
// they are).
bool SameAsciiNoCase(std::string_view a, std::string_view b);

// Whether the pattern occurs in the text, ASCII letters compared without case. False when the
// pattern is longer than the text.
bool ContainsNoCase(std::u16string_view text, std::u16string_view pattern);

// Equality after upper-casing both with the full Unicode case mapping of the C.UTF-8 locale (ASCII
// only when that locale is missing).
bool SamePathNoCase(std::u16string_view a, std::u16string_view b);
// The text upper-cased as SamePathNoCase compares it: two texts are the same to it exactly when
// these are equal.
std::u16string UpperCasedPath(std::u16string_view text);

// Removes blanks (U+0020) and tabs from both ends.
void TrimBlanks(std::u16string& text);

// Splits at the first '*': "abc*.doc" gives "abc" and ".doc". Without a '*', or with one at the
// start, the prefix is the whole pattern and the suffix is empty. False for an empty pattern.
bool SplitWildcard(std::u16string_view pattern, std::u16string& prefix, std::u16string& suffix);

// Replaces every occurrence of `find` in place. With `rescan` the search goes on at the place of
// the last replacement, so a replacement that forms a new match with what follows is replaced
// again (two CRs -> one CR collapses any run of CRs). When the replacement itself contains `find`
// a rescan would never end, and the text is replaced in one plain pass instead. An empty `find`
// changes nothing.
void ReplaceAll(std::u16string& target, std::u16string_view find, std::u16string_view replacement,
                bool rescan);

// Copies the text into a buffer of `capacity` units, cut to capacity - 1 units and NUL-terminated.
// An empty text (or a capacity of 0) leaves the buffer untouched.
void CopyTruncated(char16_t* destination, size_t capacity, std::u16string_view text);

// A new checked-heap block (with the call site's tag) holding the text and a NUL; the caller
// releases it with FreeMem. Null only for a text whose block size would not fit in 32 bits.
char16_t* CopyToCheckedHeap(std::u16string_view text, uint16_t tag);
