// The change journal: records walked from journal data (a real Windows $J against Windows' own
// listing of it), records that would be read past the data, and the delete items woven into
// the log's sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "FoundFiles/RecordBuild.h"
#include "LogFixture.h"
#include "ParseFileSystem/ParseNtfs/NtfsUsnJournal.h"
#include "support/WholeFile.h"

namespace {

std::string UsnTestData(const std::string& relative) {
  const std::string path = std::string(UNEARTH_TESTDATA_DIR) + "/" + relative;
  return std::filesystem::exists(path) ? path : std::string();
}

std::vector<uint8_t> UsnRecord(uint32_t record, uint32_t parent, uint64_t usn, uint32_t reason,
                               const std::u16string& name) {
  return LogFixture::UsnRecord(record, parent, usn, reason, name);
}

std::string NameOf(const UsnDeleteItem& item) { return item.name ? Utf16ToUtf8(item.name) : std::string(); }

}  // namespace

TEST(UsnJournal, RealJournalMatchesWindowsListing) {
  const std::string bin = UsnTestData("dfir_ntfs/test_data/usnjrnlj.bin");
  const std::string listing = UsnTestData("dfir_ntfs/test_data/usnjrnlj.fsutil.txt");
  if (bin.empty() || listing.empty()) GTEST_SKIP() << "dfir_ntfs test data absent";
  const std::vector<uint8_t> data = SlurpFile<std::vector<uint8_t>>(bin);
  struct Seen {
    uint32_t reason;
    std::string name;
  };
  std::map<uint64_t, Seen> ours;
  WalkUsnJournalChunk(data.data(), data.size(), 0, [&](const UsnRecordView& v) {
    std::u16string name;
    for (uint32_t i = 0; i < v.nameUnits; ++i) name.push_back(static_cast<char16_t>(v.name[2 * i] | (v.name[2 * i + 1] << 8)));
    ours[v.usn] = {v.reason, Utf16ToUtf8(name)};
  });

  // fsutil prints blocks of "Usn : N", "File name : X" (not for range records), "Reason : 0x...".
  std::ifstream text(listing);
  std::string line;
  uint32_t compared = 0;
  uint64_t usn = 0;
  bool haveUsn = false;
  std::string name;
  const std::regex field(R"(^([A-Za-z ]+?)\s*: (.*?)\r?$)");
  while (std::getline(text, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, field)) continue;
    const std::string key = m[1];
    const std::string value = m[2];
    if (key == "Usn") {
      usn = std::stoull(value);
      haveUsn = true;
      name.clear();
    } else if (key == "File name" && haveUsn) {
      name = value;
    } else if (key == "Reason" && haveUsn) {
      const uint32_t reason = static_cast<uint32_t>(std::stoul(value.substr(0, value.find(':')), nullptr, 16));
      const auto it = ours.find(usn);
      ASSERT_NE(it, ours.end()) << "USN " << usn;
      EXPECT_EQ(it->second.reason, reason) << "USN " << usn;
      EXPECT_EQ(it->second.name, name) << "USN " << usn;
      ++compared;
      haveUsn = false;
    }
  }
  EXPECT_EQ(compared, 268u);
}

TEST(UsnJournal, DeleteRecordsAreTakenOnlyWhenWhollyInside) {
  std::vector<uint8_t> data;
  for (const auto& r : {UsnRecord(40, 5, 100, 0x100, u"made.txt"), UsnRecord(40, 5, 200, 0x80000200, u"made.txt"),
                        UsnRecord(41, 5, 300, 0x200, u"Holiday Photos")}) {
    data.insert(data.end(), r.begin(), r.end());
  }
  UsnItemList items;
  ASSERT_TRUE(ParseUsnJournalChunk(data.data(), data.size(), items));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].recordNumber, 40u);
  EXPECT_EQ(items[0].usn, 200u);
  EXPECT_EQ(NameOf(items[1]), "Holiday Photos");
  FreeUsnItems(items);

  // The data ends inside the last record's name: that record is not read. The bytes are copied
  // to a block of exactly that length, so a read past it is seen by the address checker.
  const std::vector<uint8_t> last = UsnRecord(42, 5, 400, 0x200, u"a-long-name-that-is-cut.txt");
  std::vector<uint8_t> cut = data;
  cut.insert(cut.end(), last.begin(), last.begin() + 70);
  std::unique_ptr<uint8_t[]> exact(new uint8_t[cut.size()]);
  std::memcpy(exact.get(), cut.data(), cut.size());
  ASSERT_TRUE(ParseUsnJournalChunk(exact.get(), cut.size(), items));
  EXPECT_EQ(items.size(), 2u);
  FreeUsnItems(items);

  // A damaged record skips to the next 4096-byte page, where records are read again.
  std::vector<uint8_t> paged(8192, 0);
  const std::vector<uint8_t> bad = UsnRecord(43, 5, 500, 0x200, u"bad.txt");
  std::copy(bad.begin(), bad.end(), paged.begin());
  paged[4] = 9;  // no such major version
  const std::vector<uint8_t> good = UsnRecord(44, 5, 600, 0x200, u"good.txt");
  std::copy(good.begin(), good.end(), paged.begin() + 4096);
  ASSERT_TRUE(ParseUsnJournalChunk(paged.data(), paged.size(), items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(NameOf(items[0]), "good.txt");
  FreeUsnItems(items);
}

TEST(UsnJournal, ItemsAreSortedFlaggedAndWovenBeforeTheLogsJournalRecord) {
  UsnItemList items;
  auto add = [&](uint32_t record, uint32_t parent, uint64_t usn, const char16_t* name) {
    UsnDeleteItem item;
    item.recordNumber = record;
    item.parent = parent;
    item.usn = usn;
    item.name = CopyNameToHeap(name, 1);
    items.push_back(item);
  };
  add(60, 70, 300, u"notes.txt");
  add(70, 5, 400, u"Work.old");  // a parent of an earlier item: a folder despite its '.'
  add(61, 5, 300, u"second.txt");  // same USN as notes.txt: dropped
  add(62, 5, 350, u"Music");       // no '.': a folder
  add(63, 5, 900, u"late.txt");    // after the last journal record of the log: unused
  SortUsnItems(items);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(NameOf(items[0]), "notes.txt");

  LogDerivedList list(3);
  list[0].kind = kLogKindSizes;
  list[0].lsn = 1000;
  list[1].kind = kLogKindUsnRecord;
  list[1].lsn = 2000;
  list[1].usn = 500;
  list[2].kind = kLogKindSizes;
  list[2].lsn = 3000;
  MergeUsnItemsIntoLog(items, list);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].kind, kLogKindSizes);
  const char* names[] = {"notes.txt", "Music", "Work.old"};
  const uint32_t kinds[] = {kKindDeletedFile, kKindDeletedFolder, kKindDeletedFolder};
  for (int i = 0; i < 3; ++i) {
    const LogDerivedRecord& j = list[1 + i];
    EXPECT_EQ(j.kind, kLogKindJournalDelete);
    EXPECT_EQ(Utf16ToUtf8(j.file.name), names[i]);
    EXPECT_EQ(GetRecordKind(j.file), kinds[i]) << names[i];
    EXPECT_EQ(j.lsn, 2000u - 3 + i);  // just below the log's journal record, in USN order
  }
  EXPECT_EQ(list[4].kind, kLogKindUsnRecord);
  FreeLogDerivedRecords(list);
  FreeUsnItems(items);
}
