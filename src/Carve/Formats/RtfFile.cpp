// Rich text: "{\rtf1" at the start or after a three-byte UTF-8 byte-order mark. The document is
// one group: it ends with the brace that closes its first one. Escaped braces (\{ \}) are text,
// and \binN is followed by N bytes of binary data, braces or not.
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Formats/FormatWalk.h"

namespace {

// Groups nest far less deeply than this in any real document.
constexpr uint32_t kRtfMaxDepth = 0x10000;

bool IsRtfDigit(uint8_t c) { return c >= '0' && c <= '9'; }

uint64_t FindRtfEnd(const uint8_t* text, uint64_t end) {
  uint64_t at = 0;
  while (at < end && text[at] != '{') ++at;
  uint32_t depth = 0;
  while (at < end) {
    const uint8_t c = text[at++];
    if (c == '{') {
      if (++depth > kRtfMaxDepth) return 0;
    } else if (c == '}') {
      if (--depth == 0) return AfterLineEnd(text, end, at);
    } else if (c == '\\' && at < end) {
      if (end - at > 3 && text[at] == 'b' && text[at + 1] == 'i' && text[at + 2] == 'n' && IsRtfDigit(text[at + 3])) {
        uint64_t n = 0;
        at += 3;
        while (at < end && IsRtfDigit(text[at]) && n < end) n = n * 10 + (text[at++] - '0');
        if (at < end && text[at] == ' ') ++at;  // the control word's delimiter
        if (n > end - at) return 0;
        at += n;
      } else {
        ++at;  // an escaped character, or the first letter of a control word
      }
    }
  }
  return 0;
}

uint32_t GetRtfFileSize(CarveItem& item, const uint8_t* data, uint32_t length, uint64_t firstSector) {
  return GetTextFileSize(item, data, length, firstSector, FindRtfEnd);
}

SignatureRowResult RtfRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 3, "{\\rtf1", 6) || SectorBytesAre(s, 0, "{\\rtf1", 6) ? SignatureFound(type, kTypeRtf)
                                                                                    : kRowNo;
}

}  // namespace

void RegisterRtfFormat() {
  AddSignatureRow(19, {'{'}, RtfRow);
  AddSignatureRowAt(19, 3, {'{'}, RtfRow);
  SetCarveChecker(kTypeRtf, GetRtfFileSize);
}
