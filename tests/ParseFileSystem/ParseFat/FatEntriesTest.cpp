// Directory entries built byte by byte: short names and the deleted-name character, long-name
// chains and deleted long-name runs, their checksums and caps, and names that must not steer a
// path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/TimeStamp.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"
#include "ParseFileSystem/ParseFat/FatParse.h"

namespace {

// A FAT16 volume record with a plain geometry (one sector per cluster) and an empty table.
struct EntryVolume {
  VolumeRecord volume;
  EntryVolume() {
    uint8_t* b = volume.bootSector;
    b[11] = 0x00;
    b[12] = 0x02;  // 512 bytes per sector
    b[13] = 1;     // sectors per cluster
    b[14] = 1;     // reserved
    b[16] = 2;     // FATs
    b[17] = 0x00;
    b[18] = 0x02;  // 512 root entries
    b[19] = 0x00;
    b[20] = 0xA0;  // 40960 sectors
    b[22] = 40;    // FAT size
    volume.fsKind = kFsKindFat16;
    volume.sectorCount = 40960;
    AddRootAndLostFolders(volume);
  }
  ~EntryVolume() { FreeVolumeRecords(volume); }
  std::vector<std::u16string> Names() const {
    std::vector<std::u16string> out;
    for (uint32_t id = 6; id < volume.nextId; ++id) {
      if (const FileRecord* r = FindFileRecord(volume, id)) out.emplace_back(RecordName(*r));
    }
    return out;
  }
  const FileRecord* Record(size_t index) const { return FindFileRecord(volume, 6 + static_cast<uint32_t>(index)); }
};

using Entry = std::array<uint8_t, 32>;

Entry ShortEntry(const char* name11, uint8_t attr = 0x20, uint32_t cluster = 3, uint32_t size = 100) {
  Entry e{};
  std::memcpy(e.data(), name11, 11);
  e[11] = attr;
  e[14] = 0x04;  // 00:32:08 ... any plausible time
  e[16] = 0x64;
  e[17] = 0x52;  // 2021-03-04
  e[20] = static_cast<uint8_t>(cluster >> 16);
  e[21] = static_cast<uint8_t>(cluster >> 24);
  e[26] = static_cast<uint8_t>(cluster);
  e[27] = static_cast<uint8_t>(cluster >> 8);
  for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<uint8_t>(size >> (8 * i));
  return e;
}

// A long-name entry holding 13 units of text from `part` x 13 (NUL then 0xFFFF padding after the
// end of the text).
Entry LfnEntry(uint8_t ord, const std::u16string& text, uint32_t part, uint8_t checksum) {
  Entry e{};
  e[0] = ord;
  e[11] = 0x0F;
  e[13] = checksum;
  static constexpr uint8_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (uint32_t i = 0; i < 13; ++i) {
    const size_t at = part * 13 + i;
    const uint16_t unit = at < text.size() ? text[at] : (at == text.size() ? 0 : 0xFFFF);
    e[kOffsets[i]] = static_cast<uint8_t>(unit);
    e[kOffsets[i] + 1] = static_cast<uint8_t>(unit >> 8);
  }
  return e;
}

// The entries of one long name in disk order (last part first), then its short entry.
std::vector<Entry> LongNameSet(const std::u16string& text, const Entry& shortEntry, bool deleted = false) {
  const uint32_t parts = static_cast<uint32_t>((text.size() + 13) / 13);
  const uint8_t checksum = FatShortNameChecksum(shortEntry.data());
  std::vector<Entry> out;
  for (uint32_t k = parts; k >= 1; --k) {
    Entry e = LfnEntry(static_cast<uint8_t>(k | (k == parts ? 0x40 : 0)), text, k - 1, checksum);
    if (deleted) e[0] = 0xE5;
    out.push_back(e);
  }
  Entry s = shortEntry;
  if (deleted) s[0] = 0xE5;
  out.push_back(s);
  return out;
}

std::vector<uint8_t> Flatten(const std::vector<Entry>& entries, size_t minBytes = 512) {
  std::vector<uint8_t> out;
  for (const Entry& e : entries) out.insert(out.end(), e.begin(), e.end());
  if (out.size() < minBytes) out.resize(minBytes, 0);
  return out;
}

void Parse(EntryVolume& v, const std::vector<Entry>& entries) {
  const std::vector<uint8_t> bytes = Flatten(entries);
  ParseFatDirEntries(bytes.data(), static_cast<uint32_t>(bytes.size()), v.volume, kRootFolderId, false);
}

TEST(FatEntries, DeletedShortEntriesTakeTheDeletedNameCharacter) {
  EntryVolume v;
  Entry file = ShortEntry("\xE5ILE    TXT");
  Entry folder = ShortEntry("\xE5OLDER     ", 0x10, 9, 0);
  Parse(v, {file, folder});
  ASSERT_EQ(v.Names(), (std::vector<std::u16string>{u"!ILE.TXT", u"!OLDER"}));
  EXPECT_EQ(GetRecordKind(*v.Record(0)), kKindDeletedFile);
  EXPECT_EQ(GetRecordKind(*v.Record(1)), kKindDeletedFolder);
  EXPECT_EQ(v.Record(1)->typeId, kFatDirTypeId);
  EXPECT_EQ(v.Record(1)->extraBytes, 9u);

  // "DelFileTag" chooses another character.
  const char16_t saved = GetDeletedNameChar();
  SetDeletedNameChar(u'~');
  EntryVolume w;
  Parse(w, {file});
  SetDeletedNameChar(saved);
  EXPECT_EQ(w.Names(), (std::vector<std::u16string>{u"~ILE.TXT"}));
}

// Bytes above 0x7F in 8.3 names are in the writer's code page: the "AnsiCodePage" setting
// decodes them (windows-1252 by default); the case bits lower only ASCII letters.
TEST(FatEntries, ShortNamesInLegacyCodePages) {
  struct Case {
    const char16_t* codePage;
    const char* name11;
    uint8_t caseBits;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"", "R\xC9SUM\xC9  TXT", 0, u"R\u00C9SUM\u00C9.TXT"},
      {u"", "R\xC9SUM\xC9  TXT", 0x18, u"r\u00C9sum\u00C9.txt"},
      {u"CP437", "R\x90SUM\x90  TXT", 0, u"R\u00C9SUM\u00C9.TXT"},
      {u"CP437", "\x8ERGER   DOC", 0, u"\u00C4RGER.DOC"},
      {u"GBK", "\xD6\xD0\xCE\xC4    TXT", 0, u"\u4E2D\u6587.TXT"},
      {u"GBK", "\xC8\xD5\xD6\xBE    \xD6\xD0 ", 0, u"\u65E5\u5FD7.\u4E2D"},
      // 0x05 stands for a first byte 0xE5 (here a GBK lead byte).
      {u"GBK", "\x05\xA5\xD6\xD0    TXT", 0, u"\u6FC2\u4E2D.TXT"},
      // A deleted entry: its lost first byte does not pull the next one into a character.
      {u"GBK", "\xE5OG     TXT", 0, u"!OG.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.name11)));
    ResetConfigStore();
    if (*c.codePage) SetBaseCfgValue(u"AnsiCodePage", c.codePage);
    Entry e = ShortEntry(c.name11);
    e[12] = c.caseBits;
    std::u16string name;
    ASSERT_TRUE(FormatShortName(e.data(), name));
    EXPECT_EQ(name, c.expected);
  }
  ResetConfigStore();
}

TEST(FatEntries, ShortEntryFieldsBecomeTheRecord) {
  EntryVolume v;
  Entry e = ShortEntry("REPORT  DOC", 0x20, 0x00012345, 70000);
  e[12] = 0x18;  // both parts in lower case
  // Created 2021-03-04 05:06:08, written 2022-12-31 23:59:58.
  e[14] = 0xC4; e[15] = 0x28; e[16] = 0x64; e[17] = 0x52;
  e[22] = 0x7D; e[23] = 0xBF; e[24] = 0x9F; e[25] = 0x55;
  Parse(v, {ShortEntry(".          ", 0x10, 7, 0), ShortEntry("..         ", 0x10, 0, 0), e,
            ShortEntry("LABEL      ", 0x08), ShortEntry("LABEL2     ", 0x28)});
  ASSERT_EQ(v.Names(), (std::vector<std::u16string>{u"report.doc"}));
  const FileRecord& r = *v.Record(0);
  EXPECT_EQ(r.size, 70000u);
  EXPECT_EQ(r.extraBytes, 0x2345u);  // FAT16 keeps 16 bits of the start cluster
  FatGeometry g;
  GetFatGeometry(v.volume, g);
  EXPECT_EQ(r.location, g.dataStart + 0x2345 - 2);
  EXPECT_EQ(r.created, PackTimestamp(41, 3, 4, 5, 6, 8));
  EXPECT_EQ(r.modified, PackTimestamp(42, 12, 31, 23, 59, 58));
  EXPECT_EQ(GetRecordKind(r), kKindExistingFile);
}

TEST(FatEntries, LongNamesWholeAndBroken) {
  const std::u16string text = u"A rather long name, three parts.txt";  // 35 units: 3 parts
  Entry shortEntry = ShortEntry("ARATHE~1TXT");
  {
    EntryVolume v;
    Parse(v, LongNameSet(text, shortEntry));
    EXPECT_EQ(v.Names(), (std::vector<std::u16string>{text}));
  }
  {
    // The short entry's checksum differs: the file keeps its 8.3 name instead of disappearing.
    EntryVolume v;
    std::vector<Entry> set = LongNameSet(text, shortEntry);
    set.back()[1] = 'X';
    Parse(v, set);
    EXPECT_EQ(v.Names(), (std::vector<std::u16string>{u"AXATHE~1.TXT"}));
  }
  {
    // A middle part is missing: the pieces are skipped, the entries after them still count.
    EntryVolume v;
    std::vector<Entry> set = LongNameSet(text, shortEntry);
    set.erase(set.begin() + 1);
    set.push_back(ShortEntry("NEXT    BIN"));
    Parse(v, set);
    EXPECT_EQ(v.Names(), (std::vector<std::u16string>{u"ARATHE~1.TXT", u"NEXT.BIN"}));
  }
  {
    // An orphan piece (no "last part" bit) does not end the directory.
    EntryVolume v;
    std::vector<Entry> set = {LfnEntry(0x02, text, 1, 0x11), ShortEntry("AFTER   TXT")};
    Parse(v, set);
    EXPECT_EQ(v.Names(), (std::vector<std::u16string>{u"AFTER.TXT"}));
  }
}

TEST(FatEntries, DeletedLongNameRuns) {
  const std::u16string text = u"Deleted long name.txt";  // 2 parts, part 1 stored first
  Entry shortEntry = ShortEntry("DELETE~1TXT");
  {
    EntryVolume v;
    Parse(v, LongNameSet(text, shortEntry, true));
    EXPECT_EQ(v.Names(), (std::vector<std::u16string>{text}));
    EXPECT_EQ(GetRecordKind(*v.Record(0)), kKindDeletedFile);
  }
  {
    // A live short entry after the run does not take the deleted name.
    EntryVolume v;
    std::vector<Entry> set = LongNameSet(text, shortEntry, true);
    set.back()[0] = 'D';
    Parse(v, set);
    EXPECT_EQ(v.Names(), (std::vector<std::u16string>{u"DELETE~1.TXT"}));
  }
  {
    // Parts with different checksums are not one name.
    EntryVolume v;
    std::vector<Entry> set = LongNameSet(text, shortEntry, true);
    set[0][13] ^= 0x5A;
    Parse(v, set);
    EXPECT_EQ(v.Names(), (std::vector<std::u16string>{u"!ELETE~1.TXT"}));
  }
  {
    // A checksum that only a lower-case first byte could make cannot belong to this entry.
    EntryVolume v;
    std::vector<Entry> set = LongNameSet(text, shortEntry, true);
    Entry original = shortEntry;
    original[0] = 'd';
    for (size_t i = 0; i + 1 < set.size(); ++i) set[i][13] = FatShortNameChecksum(original.data());
    Parse(v, set);
    EXPECT_EQ(v.Names(), (std::vector<std::u16string>{u"!ELETE~1.TXT"}));
  }
}

TEST(FatEntries, ThirtyDeletedLongNameEntriesAreCappedAtTwentyParts) {
  std::u16string text;
  for (int i = 0; i < 30 * 13; ++i) text.push_back(static_cast<char16_t>(u'a' + i % 26));
  Entry shortEntry = ShortEntry("LONGLO~1TXT");
  std::vector<Entry> set = LongNameSet(text.substr(0, 30 * 13 - 1), shortEntry, true);
  ASSERT_EQ(set.size(), 31u);
  EntryVolume v;
  const std::vector<uint8_t> bytes = Flatten(set, 1024);
  ParseFatDirEntries(bytes.data(), static_cast<uint32_t>(bytes.size()), v.volume, kRootFolderId, false);
  ASSERT_EQ(v.Names().size(), 1u);
  // The 20 parts nearest the short entry: parts 0..19.
  EXPECT_EQ(v.Names()[0], text.substr(0, 20 * 13));

  // A run that reaches the end of the directory data has no short entry: nothing, no overread.
  set.pop_back();
  const std::vector<uint8_t> cut = Flatten(set, 0);
  EntryVolume w;
  ParseFatDirEntries(cut.data(), static_cast<uint32_t>(cut.size()), w.volume, kRootFolderId, false);
  EXPECT_TRUE(w.Names().empty());
}

// A directory sector is judged by the weight of its entries: a sector found on a disk (the deep
// scan) when three quarters of its entries, stale ones after the end mark included, are plausible;
// a cluster the volume names as a directory when its entries up to the end mark are at least as
// many plausible as not. The walk keeps every entry with the shape of a file entry.
TEST(FatEntries, SectorsAreJudgedByTheWeightOfTheirEntries) {
  const Entry label = ShortEntry("CARD       ", 0x08, 0, 0);
  const Entry a = ShortEntry("A       TXT"), b = ShortEntry("B       BIN", 0x20, 4);
  const Entry c = ShortEntry("C       BIN", 0x20, 5), folder = ShortEntry("SUB        ", 0x10, 6, 0);
  Entry badName = ShortEntry("A?      TXT");
  Entry badLabel = label;
  std::memcpy(badLabel.data(), "A/B", 3);
  Entry badDate = ShortEntry("DATE    TXT", 0x20, 7);
  badDate[17] = 0x51;
  badDate[16] = 0xA4;  // month 13
  Entry stale = ShortEntry("OLD     BIN", 0x20, 8);
  stale[0] = 0x00;  // an old entry whose first byte was zeroed
  Entry kanji = ShortEntry("\x05\x5C\x41     TXT", 0x20, 9);  // 0x05 for a lead byte 0xE5, its trail 0x5C
  Entry noise{};
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(0x9D * i + 0x3B);
  Entry end{};
  const char* prose = "It was a bright cold day in April, and the clocks were striking thirteen. Winston "
                      "Smith, his chin nuzzled into his breast in an effort to escape the vile wind, slipped "
                      "quickly through the glass doors of Victory Mansions, though not quickly enough to "
                      "prevent a swirl of gritty dust from entering along with him. The hallway smelt of "
                      "boiled cabbage and old rag mats. At one end of it a coloured poster, too large for "
                      "indoor display, had been tacked to the wall. It depicted simply an enormous face, "
                      "more than a metre wide: the face of a man of about forty-five, with a heavy black "
                      "moustache and ruggedly handsome features.";
  std::vector<Entry> text(16);
  for (size_t i = 0; i < 16 * 32; ++i) text[i / 32][i % 32] = static_cast<uint8_t>(prose[i % std::strlen(prose)]);
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool foundSector;  // IsPlausibleDirSector
    bool namedCluster;  // IsPlausibleDirCluster
    std::vector<std::u16string> listed;
  };
  const Case cases[] = {
      {"a sound root", {label, folder, a, b, c}, true, true, {u"SUB", u"A.TXT", u"B.BIN", u"C.BIN"}},
      {"a bad character in one name", {label, folder, badName, b, c}, true, true, {u"SUB", u"B.BIN", u"C.BIN"}},
      {"a bad label", {badLabel, folder, a, b, c}, true, true, {u"SUB", u"A.TXT", u"B.BIN", u"C.BIN"}},
      {"an impossible date", {label, folder, badDate, b, c}, true, true, {u"SUB", u"DATE.TXT", u"B.BIN", u"C.BIN"}},
      {"a first byte 0x05", {kanji, a}, true, true, {u"\u00E5_A.TXT", u"A.TXT"}},
      {"a stale entry after the end mark", {label, a, stale}, true, true, {u"A.TXT"}},
      {"noise after the end mark", {label, a, end, noise, noise, noise}, false, true, {u"A.TXT"}},
      {"one bad entry beside the only file", {badName, a}, false, true, {u"A.TXT"}},
      {"noise with one entry", {noise, a, noise, noise, noise}, false, false, {u"A.TXT"}},
      {"text", text, false, false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<uint8_t> bytes = Flatten(k.entries);
    EXPECT_EQ(IsPlausibleDirSector(bytes.data(), 512), k.foundSector);
    EXPECT_EQ(IsPlausibleDirCluster(bytes.data(), 512), k.namedCluster);
    EntryVolume v;
    ParseFatDirEntries(bytes.data(), 512, v.volume, kRootFolderId, false);
    if (!k.listed.empty()) {
      EXPECT_EQ(v.Names(), k.listed);
    }
  }
}

// Long names of 1 to 20 parts (255 characters take 20), as the walk and the directory-sector test
// see them: ordinals as stored, then the short entry.
TEST(FatEntries, LongNameOrdinals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ordinals;
    bool accepted;
  };
  auto countdown = [](uint8_t first, uint8_t parts) {
    std::vector<uint8_t> out{first};
    for (uint8_t k = parts - 1; k >= 1; --k) out.push_back(k);
    return out;
  };
  const Case cases[] = {
      {"one part 0x41", {0x41}, true},
      {"three parts", {0x43, 0x02, 0x01}, true},
      {"15 parts 0x4F", countdown(0x4F, 15), true},
      {"16 parts 0x50", countdown(0x50, 16), true},
      {"20 parts 0x54 (255 characters)", countdown(0x54, 20), true},
      {"0x55: 21 parts", countdown(0x55, 21), false},
      {"0x40: no parts", {0x40}, false},
      {"0x60: bit 5", {0x60}, false},
      {"0xC3: bit 7", {0xC3, 0x02, 0x01}, false},
      {"part 2 skipped", {0x43, 0x01}, false},
      {"part 1 skipped", {0x43, 0x02}, false},
      {"part 15 skipped in a long name", {0x50, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, false},
      {"a part twice", {0x43, 0x02, 0x02, 0x01}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t parts = c.ordinals.front() & 0x1F;
    std::u16string text;
    const uint32_t length = std::min<uint32_t>(std::max<uint32_t>(parts, 1) * 13 - 1, 255);
    for (uint32_t i = 0; i < length; ++i) text.push_back(static_cast<char16_t>(0xE0 + i % 26));
    const Entry shortEntry = ShortEntry("LONGNA~1TXT");
    const uint8_t checksum = FatShortNameChecksum(shortEntry.data());
    std::vector<Entry> set;
    for (size_t i = 0; i < c.ordinals.size(); ++i) {
      const uint32_t part = std::max<uint32_t>(c.ordinals[i] & 0x1F, 1) - 1;
      set.push_back(LfnEntry(c.ordinals[i], text, part, checksum));
    }
    set.push_back(shortEntry);
    set.push_back(ShortEntry("NEXT    BIN", 0x20, 9));
    const std::vector<uint8_t> bytes = Flatten(set, 1024);
    std::u16string name;
    uint32_t count = 0;
    EXPECT_EQ(GatherLfnChain(bytes.data(), 1024, 0, name, count), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(name, text);
    }
    // Whatever the long name, the walk keeps the entries: the 8.3 name stands in for a refused one.
    EntryVolume v;
    ParseFatDirEntries(bytes.data(), 1024, v.volume, kRootFolderId, false);
    EXPECT_EQ(v.Names(), (std::vector<std::u16string>{c.accepted ? text : u"LONGNA~1.TXT", u"NEXT.BIN"}));
  }
  // Only 0x41..0x54 start a name; 0 and anything above 0x54 do not.
  for (uint32_t b = 0; b < 256; ++b) {
    EXPECT_EQ(StartsFatLongName(static_cast<uint8_t>(b)), b >= 0x41 && b <= 0x54) << b;
  }
  // A sector may begin inside a name: its first entry is a middle part.
  const std::u16string text(4 * 13 - 1, u'x');
  std::vector<Entry> tail = LongNameSet(text, ShortEntry("XXXXXX~1TXT"));
  tail.erase(tail.begin());
  const std::vector<uint8_t> bytes = Flatten(tail);
  EXPECT_TRUE(IsPlausibleDirSector(bytes.data(), 512));
}

TEST(FatEntries, NamesFromDiskCannotSteerAPath) {
  EntryVolume v;
  std::vector<Entry> set = LongNameSet(u"..", ShortEntry("DOTDOT  TXT"));
  std::vector<Entry> more = LongNameSet(u"a/b\\c:d", ShortEntry("ABCD    TXT"));
  set.insert(set.end(), more.begin(), more.end());
  Parse(v, set);
  EXPECT_EQ(v.Names(), (std::vector<std::u16string>{u"__", u"a_b_c_d"}));
}

TEST(FatEntries, ChecksumOfTheStandard) {
  // The checksum of "FILENAMETXT" as the published algorithm computes it.
  Entry e = ShortEntry("FILENAMETXT");
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + e[i]);
  EXPECT_EQ(FatShortNameChecksum(e.data()), sum);
}

}  // namespace
