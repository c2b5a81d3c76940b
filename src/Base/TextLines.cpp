/*
 * Turns UTF-16 configuration texts into lines and key-value pairs. SplitTextLines walks the text
 * with TakeTextLine, cutting comments with StripLineComment and keeping only the non-empty lines.
 * TakeValueAfterPrefix pulls a trimmed value from one line. SetPairValue and GetPairValue keep
 * pairs in a vector that they search linearly, and both lower the key the same way.
 */
#include "Base/TextLines.h"

#include "Base/StringHelpers.h"

namespace {

bool IsBlankOrTab(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string LowerAsciiKey(std::u16string_view key) {
  std::u16string out(key);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

}  // namespace

bool TakeTextLine(const char16_t* text, uint32_t count, std::u16string& line, uint32_t& consumed) {
  if (count == 0 || text == nullptr) return false;
  uint32_t lineEnd = count;
  consumed = count;
  // i + 1 < count keeps the look-ahead in bounds; without a CR LF the whole remainder is one line,
  // and consumed stays at count.
  for (uint32_t i = 0; i + 1 < count; ++i) {
    if (text[i] == u'\r' && text[i + 1] == u'\n') {
      lineEnd = i;
      consumed = i + 2;
      break;
    }
  }
  std::u16string_view units(text, lineEnd);
  size_t nul = units.find(u'\0');
  // Units after an embedded NUL are left out of the line but still count in consumed, so the next
  // line starts after the CR LF.
  line.assign(nul == std::u16string_view::npos ? units : units.substr(0, nul));
  return true;
}

void StripLineComment(std::u16string& line) {
  if (line.starts_with(u"//")) {
    line.clear();
    return;
  }
  // A "//" glued to other text (a URL) belongs to the value; only one after a blank or a tab opens
  // a comment.
  for (size_t pos = line.find(u"//"); pos != std::u16string::npos; pos = line.find(u"//", pos + 2)) {
    if (pos > 0 && IsBlankOrTab(line[pos - 1])) {
      line.erase(pos);
      return;
    }
  }
}

bool SplitTextLines(const char16_t* text, uint32_t count, LineVector& lines) {
  lines.clear();
  if (count < 1 || text == nullptr) return false;
  // The first unit is the file's byte-order character.
  const char16_t* cursor = text + 1;
  uint32_t left = count - 1;
  std::u16string line;
  while (left > 0) {
    uint32_t consumed = 0;
    TakeTextLine(cursor, left, line, consumed);
    StripLineComment(line);
    if (!line.empty()) lines.push_back(line);
    // consumed reaches left only when no CR LF was found, so the line just taken ended the text.
    if (consumed >= left) break;
    cursor += consumed;
    left -= consumed;
  }
  return !lines.empty();
}

bool TakeValueAfterPrefix(std::u16string_view line, std::u16string_view prefix, std::u16string& value) {
  if (!line.starts_with(prefix)) return false;
  value.assign(line.substr(prefix.size()));
  TrimBlanks(value);
  return true;
}

void SetPairValue(KeyValueTable& table, std::u16string_view key, std::u16string_view value) {
  std::u16string lowered = LowerAsciiKey(key);
  for (KeyValuePair& pair : table) {
    if (pair.key == lowered) {
      pair.value.assign(value);
      return;
    }
  }
  table.push_back({std::move(lowered), std::u16string(value)});
}

bool GetPairValue(const KeyValueTable& table, std::u16string_view key, std::u16string& value) {
  if (key.empty()) return false;
  std::u16string wanted = LowerAsciiKey(key);
  // With ':' added, "Title" and "title:" both find a stored "title:" key.
  if (wanted.back() != u':') wanted.push_back(u':');
  for (const KeyValuePair& pair : table) {
    if (pair.key == wanted) {
      value = pair.value;
      return true;
    }
  }
  return false;
}

void SplitNoticeParagraphs(std::u16string_view page, LineVector& paragraphs) {
  paragraphs.clear();
  std::u16string_view rest = page;
  for (;;) {
    size_t open = rest.find(u"<p>");
    if (open == std::u16string_view::npos) return;
    // Skips the "<p>" itself, so the paragraph text starts at the front of rest.
    rest.remove_prefix(open + 3);
    size_t close = rest.find(u"</p>");
    if (close == std::u16string_view::npos) return;
    paragraphs.emplace_back(rest.substr(0, close));
    // Leaves rest at the "</p>", which the next search for "<p>" passes over.
    rest.remove_prefix(close);
  }
}
