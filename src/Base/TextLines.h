// Line splitting and key-value tables for the configuration texts (the edition configuration, the
// language files) and the online notice page.
//
// The texts are UTF-16 files that start with a byte-order character and end their lines with
// CR LF. "//" at the start of a line, or after a blank or a tab, starts a comment; a "//" glued to
// other text (as in "http://") belongs to the text.
//
// A key-value table keeps its pairs in insertion order, one pair per key. Keys are stored
// lower-cased (ASCII letters only) and, by the callers' convention, end with ':'. The helpers keep
// no state of their own: tables and line vectors belong to their callers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct KeyValuePair {
  std::u16string key;  // lower-cased, normally ending with ':'
  std::u16string value;
};

using KeyValueTable = std::vector<KeyValuePair>;
using LineVector = std::vector<std::u16string>;

// Splits a whole configuration text into its non-empty, comment-free lines. The first unit is the
// byte-order character and is skipped unseen. True when at least one line came out.
bool SplitTextLines(const char16_t* text, uint32_t count, LineVector& lines);

// Takes one CR LF line from the start of the text; a lone CR or LF stays inside the line, and the
// line ends at its first NUL. `consumed` counts the line and its CR LF. False only for count 0.
bool TakeTextLine(const char16_t* text, uint32_t count, std::u16string& line, uint32_t& consumed);

// Cuts a comment off the line (see above); the blank or tab before the comment stays.
void StripLineComment(std::u16string& line);

// When the line starts with the prefix (case counts), gives the rest of the line with blanks and
// tabs trimmed at both ends. Otherwise false, and the value is left as it was.
bool TakeValueAfterPrefix(std::u16string_view line, std::u16string_view prefix, std::u16string& value);

// Stores the value under the lower-cased key, replacing the value of an equal key.
void SetPairValue(KeyValueTable& table, std::u16string_view key, std::u16string_view value);

// Looks the key up without regard to ASCII case; a missing trailing ':' is added first. False for
// an empty or missing key, and the value is left as it was.
bool GetPairValue(const KeyValueTable& table, std::u16string_view key, std::u16string& value);

// The texts between each "<p>" and the following "</p>" of the notice page, empty ones included;
// an unclosed "<p>" ends the list.
void SplitNoticeParagraphs(std::u16string_view page, LineVector& paragraphs);
