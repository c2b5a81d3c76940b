// Markup: MHT web archives (a MIME header, or a mail's "From:"), XML and HTML pages. Their rows are
// spread over the table: the specific MHT and XML forms come early, the general markup test last.
//
// All are texts (FormatWalk.h: a text ends at its trailer, else where its text ends). An XML
// document ends with the end tag of its root element; an HTML page with "</html>" (its elements
// need not be closed, so only that tag is looked for); a multipart MHT archive or mail with the
// closing line of its boundary ("--" boundary "--").
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"

namespace {

SignatureRowResult MhtBomRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "\xEF\xBB\xBFMIME-", 8) ? SignatureFound(type, kTypeMht) : kRowNo;
}

SignatureRowResult MhtMimeRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "MIME-Ver", 8) ? SignatureFound(type, kTypeMht) : kRowNo;
}

SignatureRowResult MhtFromRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "From:", 5) ? SignatureFound(type, kTypeMht) : kRowNo;
}

SignatureRowResult UiXmlRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "<Ui xmln", 8) ? SignatureFound(type, kTypeXml) : kRowNo;
}

SignatureRowResult XmlDeclarationRow(const uint8_t* s, uint8_t& type, uint64_t) {
  const uint32_t w0 = SectorWord(s, 0);
  return w0 == SignatureWord('<', '?', 'x', 'm') || w0 == SignatureWord('l', ' ', 'v', 'e') ||
                 SectorBytesAre(s, 0, "<HEAD>", 6)
             ? SignatureFound(type, kTypeHtml)
             : kRowNo;
}

SignatureRowResult ScriptRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "<script", 7) ? SignatureFound(type, kTypeHtml) : kRowNo;
}

// "<" after a UTF-16 little-endian or a UTF-8 byte-order mark.
SignatureRowResult MarkupAfterBomRow(const uint8_t* s, uint8_t& type, uint64_t) {
  const uint32_t w0 = SectorWord(s, 0);
  return w0 == SignatureWord(0xFF, 0xFE, '<', 0) || w0 == SignatureWord(0xEF, 0xBB, 0xBF, '<')
             ? SignatureFound(type, kTypeHtml)
             : kRowNo;
}

// Up to ten line breaks, then the start of an HTML page, a doctype, a comment, an XML declaration
// or a schema.
bool StartsWithMarkup(const uint8_t* s) {
  int i = 0;
  while (i < 10 && (s[i] == 0x0D || s[i] == 0x0A)) ++i;
  if (s[i] != 0x3C) return false;
  const uint8_t* t = s + i;
  return SectorBytesAre(t, 0, "<html", 5) || SectorBytesAre(t, 0, "<HTML", 5) || SectorBytesAre(t, 0, "<!doctyp", 8) ||
         SectorBytesAre(t, 0, "<!DOCTYP", 8) || SectorBytesAre(t, 0, "<!--", 4) || SectorBytesAre(t, 0, "<?xml", 5) ||
         SectorBytesAre(t, 0, "<xs:schema", 10);
}

SignatureRowResult MarkupRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return (s[0] == 0x0D || s[0] == 0x0A || s[0] == 0x3C) && StartsWithMarkup(s) ? SignatureFound(type, kTypeHtml)
                                                                              : kRowNo;
}

// ---- Ends ----

char Lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

bool IsNameCharacter(uint8_t c) { return c > ' ' && c != '>' && c != '/' && c != '=' && c != '<'; }

// Whether text[at..end) begins with `word` (ASCII letters compared without case).
bool HasWordAt(const uint8_t* text, uint64_t end, uint64_t at, std::string_view word) {
  if (end - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (Lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// The first position of `word` in text[from..end) (without case), or end.
uint64_t FindWord(const uint8_t* text, uint64_t end, uint64_t from, std::string_view word) {
  const bool letter = word[0] >= 'a' && word[0] <= 'z';
  for (uint64_t at = from; at < end; ++at) {
    if (!letter) {
      const auto* first = static_cast<const uint8_t*>(std::memchr(text + at, word[0], end - at));
      if (!first) return end;
      at = static_cast<uint64_t>(first - text);
    }
    if (HasWordAt(text, end, at, word)) return at;
  }
  return end;
}

// The root element: the first "<" followed by a name (declarations, comments and doctypes begin
// "<?" or "<!"). Its name is kept in `name`, lower case, at most 64 characters.
bool FindRootElement(const uint8_t* text, uint64_t end, std::string& name, uint64_t& after) {
  for (uint64_t at = 0; at < end; ++at) {
    at = FindWord(text, end, at, "<");
    if (at + 1 >= end) return false;
    const uint8_t c = text[at + 1];
    if (c == '?' || c == '!' || c == '/' || !IsNameCharacter(c)) continue;
    name.clear();
    uint64_t i = at + 1;
    while (i < end && IsNameCharacter(text[i]) && name.size() < 64) name.push_back(Lower(text[i++]));
    after = i;
    return true;
  }
  return false;
}

// The end of the root element: tags of its name are counted (an opening one that does not close
// itself adds one, an end tag takes one away) until the count is back at 0. Each of the two names
// is searched for once over the text: a search is kept until the walk passes what it found.
uint64_t FindMarkupEnd(const uint8_t* text, uint64_t end) {
  std::string name;
  uint64_t at = 0;
  if (!FindRootElement(text, end, name, at)) return 0;
  const std::string open = "<" + name;
  const std::string close = "</" + name;
  const bool html = name == "html";
  uint64_t nextOpen = 0;
  uint64_t nextClose = 0;
  uint64_t depth = 1;
  for (;;) {
    // The root's start tag (or the last one counted) ends at its ">".
    const uint64_t gt = FindWord(text, end, at, ">");
    if (gt == end) return 0;
    if (!html && text[gt - 1] == '/') --depth;
    at = gt + 1;
    if (depth == 0) return AfterLineEnd(text, end, at);
    for (;;) {
      if (nextClose < at) nextClose = FindWord(text, end, at, close);
      if (nextOpen < at) nextOpen = html ? end : FindWord(text, end, at, open);
      const bool closing = nextClose <= nextOpen;
      const uint64_t next = closing ? nextClose : nextOpen;
      if (next == end) return 0;
      at = next + (closing ? close.size() : open.size());
      if (at < end && IsNameCharacter(text[at])) continue;  // a longer name that begins with the root's
      if (!closing) {
        ++depth;
        break;
      }
      if (--depth == 0) {
        const uint64_t closeEnd = FindWord(text, end, at, ">");
        return closeEnd == end ? 0 : AfterLineEnd(text, end, closeEnd + 1);
      }
    }
  }
}

// A multipart message's closing boundary line, its boundary taken from the header's
// "boundary=" parameter (quoted or not).
uint64_t FindMultipartEnd(const uint8_t* text, uint64_t end) {
  const uint64_t headerEnd = std::min<uint64_t>(end, 0x10000);
  uint64_t at = FindWord(text, headerEnd, 0, "boundary=");
  if (at == headerEnd) return 0;
  at += 9;
  const bool quoted = at < headerEnd && text[at] == '"';
  if (quoted) ++at;
  std::string boundary = "--";
  while (at < headerEnd && boundary.size() < 80) {
    const uint8_t c = text[at];
    if (quoted ? c == '"' : (c <= ' ' || c == ';')) break;
    boundary.push_back(Lower(c));
    ++at;
  }
  if (boundary.size() == 2) return 0;
  boundary += "--";
  const uint64_t close = FindWord(text, end, at, boundary);
  return close == end ? 0 : AfterLineEnd(text, end, close + boundary.size());
}

uint32_t GetMarkupFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  return GetTextFileSize(item, data, length, firstSector, FindMarkupEnd);
}

uint32_t GetMhtFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  return GetTextFileSize(item, data, length, firstSector, FindMultipartEnd);
}

}  // namespace

void RegisterMarkupFormats() {
  AddSignatureRow(10, {0xEF}, MhtBomRow);
  AddSignatureRow(11, {0x4D}, MhtMimeRow);
  AddSignatureRow(12, {0x46}, MhtFromRow);
  AddSignatureRow(48, {0x3C}, UiXmlRow);
  AddSignatureRow(49, {0x3C, 0x6C}, XmlDeclarationRow);
  AddSignatureRow(50, {0x3C}, ScriptRow);
  AddSignatureRow(51, {0xFF, 0xEF}, MarkupAfterBomRow);
  AddSignatureRow(56, {0x0D, 0x0A, 0x3C}, MarkupRow);
  SetCarveChecker(kTypeMht, GetMhtFileSize);
  SetCarveChecker(kTypeHtml, GetMarkupFileSize);
  SetCarveChecker(kTypeXml, GetMarkupFileSize);
}
