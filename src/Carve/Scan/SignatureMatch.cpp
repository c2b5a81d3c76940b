#include "Carve/Scan/SignatureMatch.h"

#include <array>
#include <bit>
#include <cstring>

#include "Carve/Scan/ScanHit.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/FileTypeIds.h"
#include "ParseFileSystem/ParseExfat/ExfatBoot.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"

uint64_t LastExfatDirSector = 0;
bool LastExfatDirSectorEnded = false;

namespace {

thread_local int t_lastRow = 0;
// The offset of the last 32-byte exFAT directory entry of a sector.
constexpr int kLastExfatEntry = 512 - 32;

inline uint32_t Word(const uint8_t* s, int at) {
  uint32_t v;
  std::memcpy(&v, s + at, 4);
  return v;  // host order: compared with Sig() built the same way
}

constexpr uint32_t Sig(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  if constexpr (std::endian::native == std::endian::little) {
    return a | (b << 8) | (c << 16) | (static_cast<uint32_t>(d) << 24);
  } else {
    return (static_cast<uint32_t>(a) << 24) | (b << 16) | (c << 8) | d;
  }
}

inline bool Bytes(const uint8_t* s, int at, const char* text, size_t n) { return std::memcmp(s + at, text, n) == 0; }

enum RowResult { kNo, kYes, kStop };

bool StartsWithMarkup(const uint8_t* s) {
  int i = 0;
  while (i < 10 && (s[i] == 0x0D || s[i] == 0x0A)) ++i;
  if (s[i] != 0x3C) return false;
  const uint8_t* t = s + i;
  return Bytes(t, 0, "<html", 5) || Bytes(t, 0, "<HTML", 5) || Bytes(t, 0, "<!doctyp", 8) ||
         Bytes(t, 0, "<!DOCTYP", 8) || Bytes(t, 0, "<!--", 4) || Bytes(t, 0, "<?xml", 5) ||
         Bytes(t, 0, "<xs:schema", 10);
}

// Row n of the table (1-based), in the order the table gives: the first that holds decides.
RowResult TestRow(int row, const uint8_t* s, uint8_t& type, uint64_t sectorNumber) {
  const uint32_t w0 = Word(s, 0);
  auto yes = [&](uint32_t t) {
    type = static_cast<uint8_t>(t);
    return kYes;
  };
  switch (row) {
    case 1: return w0 == 0 ? kStop : kNo;
    case 2: return w0 == 0x7F7F7F7Fu && Word(s, 4) == 0x7F7F7F7Fu ? kStop : kNo;
    case 3: return Bytes(s, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) ? yes(kTypeDoc) : kNo;
    case 4: return Bytes(s, 4, "Standard J", 10) ? yes(kTypeMdb) : kNo;
    case 5: return w0 == Sig(0, 1, 0, 0) && Bytes(s, 4, "Standard ACE DB", 15) ? yes(kTypeAccdb) : kNo;
    case 6: return w0 == Sig('I', 'T', 'S', 'F') && s[8] == 0x60 ? yes(kTypeChm) : kNo;
    case 7: return Bytes(s, 0, "%PDF-1.", 7) ? yes(kTypePdf) : kNo;
    case 8: return w0 == Sig(0x3F, 0x5F, 3, 0) || w0 == Sig(0x4C, 0x4E, 2, 0) ? yes(kTypeHlp) : kNo;
    case 9: return w0 == Sig(1, 0xC3, 0x5B, 0x50) ? yes(kTypePub) : kNo;
    case 10: return Bytes(s, 0, "\xEF\xBB\xBFMIME-", 8) ? yes(kTypeMht) : kNo;
    case 11: return Bytes(s, 0, "MIME-Ver", 8) ? yes(kTypeMht) : kNo;
    case 12: return Bytes(s, 0, "From:", 5) ? yes(kTypeMht) : kNo;
    case 13: return Bytes(s, 0, "\x89PNG\r\n\x1A\n", 8) ? yes(kTypePng) : kNo;
    case 14:
      return w0 == Sig('G', 'I', 'F', '8') && (s[4] == 0x37 || s[4] == 0x39) && s[5] == 0x61 ? yes(kTypeGif) : kNo;
    case 15: return w0 == Sig(0x1A, 0x45, 0xDF, 0xA3) ? yes(kTypeMkv) : kNo;
    case 16: return w0 == Sig('M', 'S', 'C', 'F') && Word(s, 4) == 0 ? yes(kTypeCab) : kNo;
    case 17: return w0 == Sig('I', 'S', 'c', '(') ? yes(kTypeCab) : kNo;
    case 18: return w0 == Sig('M', 'C', 'V', 'L') ? yes(kTypeMcb) : kNo;
    case 19: return Bytes(s, 3, "{\\rtf1", 6) || Bytes(s, 0, "{\\rtf1", 6) ? yes(kTypeRtf) : kNo;
    case 20:
      return s[0] == 0xFF && s[1] == 0xD8 && s[2] == 0xFF &&
                     (s[3] == 0xDB || s[3] == 0xE0 || s[3] == 0xE1 || s[3] == 0xEB || s[3] == 0xEE ||
                      s[3] == 0xFE || s[3] == 0xC4 || s[3] == 0xE9)
                 ? yes(kTypeJpeg)
                 : kNo;
    case 21: return (s[0] == 0 || s[0] == 1) && Word(s, 4) == Sig(0x47, 0x40, 0, 0x10) ? yes(kTypeMts) : kNo;
    case 22: return Bytes(s, 0, "\x47\x48\x10\x11\x00\x00\x01", 7) ? yes(kTypeM2t) : kNo;
    case 23: return Bytes(s, 0, "8BPS\x00\x01\x00\x00", 8) ? yes(kTypePsd) : kNo;
    case 24:
      return s[0] == 'B' && s[1] == 'M' && s[7] == 0 && s[9] == 0 && s[15] == 0 &&
                     (s[14] == 0x0C || s[14] == 0x28 || s[14] == 0x6C || s[14] == 0x7C)
                 ? yes(kTypeBmp)
                 : kNo;
    case 25:
      return w0 == Sig('I', 'I', 0x2A, 0) || w0 == Sig('M', 'M', 0, 0x2A) || w0 == Sig('I', 'I', 'R', 'O') ||
                     w0 == Sig('I', 'I', 'U', 0)
                 ? yes(kTypeTiff)
                 : kNo;
    case 26: return Bytes(s, 0, "FUJIFILM", 8) ? yes(kTypeRaf) : kNo;
    case 27: return s[0] == 'I' && s[1] == 'D' && s[2] == '3' && s[3] >= 2 && s[3] <= 4 ? yes(kTypeMp3) : kNo;
    case 28: return w0 == Sig('M', 'T', 'h', 'd') ? yes(kTypeMidi) : kNo;
    case 29: return Bytes(s, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8) ? yes(kTypeWmv) : kNo;
    case 30: return w0 == Sig(0xFF, 0xFA, 0x90, 0x40) || w0 == Sig(0xFF, 0xE3, 0x20, 0xC0) ? yes(kTypeWma) : kNo;
    case 31: return w0 == Sig('O', 'g', 'g', 'S') ? yes(kTypeOgg) : kNo;
    case 32: return w0 == Sig('M', 'A', 'C', ' ') ? yes(kTypeApe) : kNo;
    case 33: return w0 == Sig(0x37, 0x7A, 0xBC, 0xAF) && s[4] == 0x27 ? yes(kType7z) : kNo;
    case 34: return w0 == Sig('P', 'K', 3, 4) ? yes(kTypeZip) : kNo;
    case 35: return Bytes(s, 0, "Rar!\x1A\x07\x00", 7) ? yes(kTypeRar) : kNo;
    case 36: return w0 == Sig(0x5F, 0x27, 0xA8, 0x89) ? yes(kTypeJar) : kNo;
    case 37: return w0 == Sig('F', 'L', 'V', 1) ? yes(kTypeFlv) : kNo;
    // RealAudio: ".ra" and the marker FD, then the high byte 00 of the big-endian version.
    case 38: return w0 == Sig('.', 'r', 'a', 0xFD) && s[4] == 0 ? yes(kTypeRam) : kNo;
    case 39: return w0 == Sig('.', 'R', 'M', 'F') ? yes(kTypeRmvb) : kNo;
    case 40: return w0 == Sig('R', 'I', 'F', 'F') ? yes(kTypeRiff) : kNo;
    case 41:
      if (Word(s, 4) != Sig('f', 't', 'y', 'p')) return kNo;
      if (Word(s, 8) == Sig('M', '4', 'A', ' ')) return yes(kTypeM4a);
      if (Bytes(s, 8, "3gp", 3)) return yes(kType3gp);
      if (Word(s, 8) == Sig('M', '4', 'V', ' ')) return yes(kTypeM4v);
      if (Word(s, 8) == Sig('i', 's', 'o', 'm') || Word(s, 8) == Sig('m', 'm', 'p', '4')) return yes(kTypeMp4);
      return yes(kTypeMov);
    case 42:
      return w0 == Sig(0, 0, 1, 0xBA) && (Word(s, 4) == Sig(0x21, 0, 1, 0) || Word(s, 4) == Sig(0x44, 0, 4, 0))
                 ? yes(kTypeMpg)
                 : kNo;
    case 43: return s[0] == 'M' && s[1] == 'Z' && s[3] <= 2 && s[5] <= 2 ? yes(kTypeExe) : kNo;
    case 44: return w0 == Sig('A', 'C', '1', '0') && IsDwgVersion(s) ? yes(kTypeDwg) : kNo;
    // DOS EPS: the PostScript starts after the 30-byte header (at 30 as most writers put it, or
    // after a preview placed first).
    case 45: return w0 == Sig(0xC5, 0xD0, 0xD3, 0xC6) && LoadLe32(s + 4) >= 30 ? yes(kTypeEps) : kNo;
    case 46:
      if (w0 != Sig('M', 'i', 'c', 'r')) return kNo;
      if (Word(s, 28) == Sig('o', 'r', 'k', 's')) return yes(kTypeDsw);
      if (Word(s, 24) == Sig('S', 'o', 'l', 'u')) return yes(kTypeSln);
      return kNo;
    case 47: return w0 == Sig(0xEF, 0xBB, 0xBF, 0x0D) && Word(s, 28) == Sig(' ', 'S', 'o', 'l') ? yes(kTypeSln) : kNo;
    case 48: return Bytes(s, 0, "<Ui xmln", 8) ? yes(kTypeXml) : kNo;
    case 49:
      return w0 == Sig('<', '?', 'x', 'm') || w0 == Sig('l', ' ', 'v', 'e') || Bytes(s, 0, "<HEAD>", 6) ? yes(kTypeHtml)
                                                                                                        : kNo;
    case 50: return Bytes(s, 0, "<script", 7) ? yes(kTypeHtml) : kNo;
    case 51: return w0 == Sig(0xFF, 0xFE, '<', 0) || w0 == Sig(0xEF, 0xBB, 0xBF, '<') ? yes(kTypeHtml) : kNo;
    case 52: return w0 == Sig(0xCA, 0xFE, 0xBA, 0xBE) ? yes(kTypeClass) : kNo;
    case 53: return IsFat32FirstSector(s) ? yes(228) : kNo;
    case 54:
      if ((s[0] == 0x83 || s[0] == 0x03) && s[32] == 0x81 && s[64] == 0x82 && IsExfatRootEntrySet(s)) {
        LastExfatDirSector = sectorNumber;
        LastExfatDirSectorEnded = s[kLastExfatEntry] == 0;
        return yes(231);
      }
      return kNo;
    case 55: {
      const uint8_t b = s[0];
      if (!(b == 0x85 || b == 0xC0 || b == 0xC1 || b == 0x05 || b == 0x40 || b == 0x41 || b == 0x83 || b == 0x03))
        return kNo;
      if (!IsExfatEntrySet(0, s)) return kNo;
      // Only the first sector of a run of entry-set sectors starts a hit. A directory ends at its
      // end mark: the sector after one whose last entry is the end mark begins another folder
      // (small folders often lie back to back).
      const bool continues =
          sectorNumber != 0 && sectorNumber - 1 == LastExfatDirSector && !LastExfatDirSectorEnded;
      LastExfatDirSector = sectorNumber;
      LastExfatDirSectorEnded = s[kLastExfatEntry] == 0;
      return continues ? kStop : yes(231);
    }
    case 56: return (s[0] == 0x0D || s[0] == 0x0A || s[0] == 0x3C) && StartsWithMarkup(s) ? yes(kTypeHtml) : kNo;
    default: return kNo;
  }
}

// The rows that can hold for a sector whose first byte is b: a bit per row (bit n-1 for row n).
// Rows that do not look at byte 0 stand in every set.
using RowSet = uint64_t;
constexpr RowSet Row(int n) { return RowSet{1} << (n - 1); }

struct FirstByteIndex {
  std::array<RowSet, 256> rows{};
  constexpr FirstByteIndex() {
    const RowSet anyByte = Row(4) | Row(19) | Row(41);
    for (auto& r : rows) r = anyByte;
    auto add = [&](std::initializer_list<int> bytes, int row) {
      for (int b : bytes) rows[b] |= Row(row);
    };
    add({0x00}, 1);
    add({0x7F}, 2);
    add({0xD0}, 3);
    add({0x00}, 5);
    add({0x49}, 6);
    add({0x25}, 7);
    add({0x3F, 0x4C}, 8);
    add({0x01}, 9);
    add({0xEF}, 10);
    add({0x4D}, 11);
    add({0x46}, 12);
    add({0x89}, 13);
    add({0x47}, 14);
    add({0x1A}, 15);
    add({0x4D}, 16);
    add({0x49}, 17);
    add({0x4D}, 18);
    add({0xFF}, 20);
    add({0x00, 0x01}, 21);
    add({0x47}, 22);
    add({0x38}, 23);
    add({0x42}, 24);
    add({0x49, 0x4D}, 25);
    add({0x46}, 26);
    add({0x49}, 27);
    add({0x4D}, 28);
    add({0x30}, 29);
    add({0xFF}, 30);
    add({0x4F}, 31);
    add({0x4D}, 32);
    add({0x37}, 33);
    add({0x50}, 34);
    add({0x52}, 35);
    add({0x5F}, 36);
    add({0x46}, 37);
    add({0x2E}, 38);
    add({0x2E}, 39);
    add({0x52}, 40);
    add({0x00}, 42);
    add({0x4D}, 43);
    add({0x41}, 44);
    add({0xC5}, 45);
    add({0x4D}, 46);
    add({0xEF}, 47);
    add({0x3C}, 48);
    add({0x3C, 0x6C}, 49);
    add({0x3C}, 50);
    add({0xFF, 0xEF}, 51);
    add({0xCA}, 52);
    add({0xF8}, 53);
    add({0x83, 0x03}, 54);
    add({0x85, 0xC0, 0xC1, 0x05, 0x40, 0x41, 0x83, 0x03}, 55);
    add({0x0D, 0x0A, 0x3C}, 56);
  }
};
constexpr FirstByteIndex kIndex{};

}  // namespace

bool IsDwgVersion(const uint8_t* bytes) {
  static const char* const kVersions[] = {"AC1018", "AC1015", "AC1014", "AC1013", "AC1009",
                                          "AC1012", "AC1021", "AC1024", "AC1027"};
  if (bytes[6] != 0 || bytes[7] != 0) return false;
  for (const char* v : kVersions) {
    if (std::memcmp(bytes, v, 6) == 0) return true;
  }
  return false;
}

bool MatchSectorSignature(const uint8_t* sector, uint8_t& type, uint64_t sectorNumber) {
  type = kHitTypeNone;
  t_lastRow = 0;
  RowSet rows = kIndex.rows[sector[0]];
  while (rows) {
    const int row = std::countr_zero(rows) + 1;
    rows &= rows - 1;
    const RowResult r = TestRow(row, sector, type, sectorNumber);
    if (r == kStop) {
      type = kHitTypeNone;
      return false;
    }
    if (r == kYes) {
      t_lastRow = row;
      return true;
    }
  }
  return false;
}

int LastMatchedSignatureRow() { return t_lastRow; }
