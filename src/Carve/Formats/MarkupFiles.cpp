// Markup: MHT web archives (a MIME header, or a mail's "From:"), XML and HTML pages. Their rows are
// spread over the table: the specific MHT and XML forms come early, the general markup test last.
#include "Carve/Formats/FormatRegistrations.h"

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
}
