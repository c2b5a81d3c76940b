/*
 * Tests the found-file filter and the store's list sorting with table-driven gtest cases.
 * FilterTest saves the global filter in SetUp and writes it back in TearDown, so each test can
 * call SetFileFilter freely. Cases read the compiled filter back with GetFileFilter, or check a
 * record through the match flag that ApplyFilterToRecord leaves on it. SortTest rebuilds the
 * store, adds a TestVolume, and compares SortFileList, run under a read lock, with hand-built
 * orders; it also checks that SortFileListShared gives the same result as that sort.
 */
#include <ctime>

#include "Base/TextConvert.h"
#include "FoundFiles/FileFilter.h"
#include "FoundFiles/StoreQueries.h"
#include "StoreTestSupport.h"

namespace {

using Tokens = std::vector<std::u16string>;

class FilterTest : public StoreTestBase {
 protected:
  void SetUp() override {
    StoreTestBase::SetUp();
    // Captures the filter as the test finds it; TearDown restores it, and WithPattern and several
    // tests start from it.
    GetFileFilter(saved_);
  }
  void TearDown() override {
    // Restores the captured filter so a pattern, size or date range set here does not carry into
    // the next test.
    SetFileFilter(saved_);
    StoreTestBase::TearDown();
  }
  FileFilter WithPattern(std::u16string pattern) {
    // Starts from the saved filter so that only the pattern differs from the state at SetUp.
    FileFilter f = saved_;
    f.pattern = std::move(pattern);
    return f;
  }
  // A file record of its own (not in any store) with the given facts.
  static FileRecord File(const char16_t* name, uint64_t size, PackedTimestamp created, PackedTimestamp modified) {
    FileRecord r;
    // The record is made under the root as an existing file, then its size and times are
    // overwritten; callers free it with FreeFileRecord.
    InitFileRecord(r, kRootFolderId, name, kKindExistingFile);
    r.size = size;
    r.created = created;
    r.modified = modified;
    return r;
  }
  // Against the filter as it is set (the store applies it so).
  static bool Passes(FileRecord& r) {
    // Reads the filter currently set rather than saved_, because tests call SetFileFilter before
    // checking records.
    FileFilter filter;
    GetFileFilter(filter);
    ApplyFilterToRecord(filter, r);
    // The result is taken only from kFlagFilterMatch, which ApplyFilterToRecord sets or clears;
    // the folder case shows that a flag set beforehand is cleared.
    return (r.flags & kFlagFilterMatch) != 0;
  }

  FileFilter saved_;
};

// The table shows how patterns are compiled: '*', '?', ';' and blanks separate tokens and are
// dropped, leading blanks and tabs vanish, an inner tab stays in its token, and the pattern text
// is kept as given; "*.jpg;*.png" gives ".jpg" and ".png".
TEST_F(FilterTest, PatternsCompileIntoTokens) {
  struct Case {
    std::u16string pattern;
    Tokens tokens;
  } cases[] = {
      {u"", {}},
      {u"*;? *", {}},
      {u"*.jpg;*.png", {u".jpg", u".png"}},
      {u"Photo 2019", {u"Photo", u"2019"}},
      {u" \t\tPhoto", {u"Photo"}},
      {u"a  b ", {u"a", u"b"}},
      {u"a\tb", {u"a\tb"}},  // only leading tabs go; blanks alone separate
  };
  for (const Case& c : cases) {
    SetFileFilter(WithPattern(c.pattern));
    FileFilter out;
    GetFileFilter(out);
    // The pattern is printed as UTF-8 so a failing row can be identified.
    EXPECT_EQ(out.nameTokens, c.tokens) << Utf16ToUtf8(c.pattern);
    EXPECT_EQ(out.pattern, c.pattern);
  }
}

// A name matches when each token occurs somewhere in it and ASCII letters ignore case, so "Photo
// 2019" matches "MyPhoto-2019.png", while "a.jpg" fails "*.jpg;*.png" because ".png" is absent; no
// tokens match every name.
TEST_F(FilterTest, NamesMatchWhenEveryTokenOccurs) {
  struct Case {
    std::u16string pattern;
    std::u16string name;
    bool matches;
  } cases[] = {
      {u"", u"anything", true},
      {u"**;;??", u"anything", true},
      {u"Photo 2019", u"photo_2019.jpg", true},
      {u"Photo 2019", u"MyPhoto-2019.png", true},
      {u"Photo 2019", u"photo.jpg", false},
      {u"*.jpg;*.png", u"a.jpg", false},  // both tokens must occur
      {u"*.jpg;*.png", u"a.jpg.png", true},
      {u"\u00C4", u"\u00E4", false},       // only ASCII letters ignore case
  };
  for (const Case& c : cases) {
    SetFileFilter(WithPattern(c.pattern));
    FileFilter current;
    GetFileFilter(current);
    // The filter that was read back is passed, so matching uses the compiled tokens.
    EXPECT_EQ(MatchFilterName(current, c.name), c.matches) << Utf16ToUtf8(c.pattern) << " / " << Utf16ToUtf8(c.name);
  }
}

// With both limits at 0, only sizes below 1 KiB pass, because sizes count whole KiB (1023 bytes is
// 0 KiB, 1024 is 1 KiB); 2^42 bytes is 2^32 KiB, which a 32-bit count would truncate to 0 and
// wrongly pass.
TEST_F(FilterTest, SizesCountWholeKiBAndSaturate) {
  FileFilter f = saved_;
  f.sizeMinKiB = 0;
  f.sizeMaxKiB = 0;
  SetFileFilter(f);
  struct Case {
    uint64_t size;
    bool passes;
  } cases[] = {
      {1023, true},                   // 0 KiB
      {1024, false},                  // 1 KiB
      {uint64_t{1} << 42, false},     // 4 TiB: 2^32 KiB, which must not wrap to 0
      {(uint64_t{1} << 42) + 1024, false},
  };
  for (const Case& c : cases) {
    FileRecord r = File(u"x.bin", c.size, 0, 0);
    EXPECT_EQ(Passes(r), c.passes) << c.size;
    // Each record is freed before the next row builds another.
    FreeFileRecord(&r);
  }
  f.sizeMinKiB = 1;
  // A 2^50-byte file is 2^40 KiB, beyond even this highest limit, so it must fail on the maximum
  // rather than wrap below the minimum of 1.
  f.sizeMaxKiB = 0xFFFFFFFE;
  SetFileFilter(f);
  FileRecord huge = File(u"x.bin", uint64_t{1} << 50, 0, 0);
  EXPECT_FALSE(Passes(huge)) << "above the largest limit, not below the smallest";
  FreeFileRecord(&huge);
}

TEST_F(FilterTest, TheDefaultFilterHidesNoFoundFile) {
  // Resets the filter to its defaults; the assertions that follow pin each default field and
  // require the token list to be empty.
  InitFileFilterDefaults();
  FileFilter defaults;
  GetFileFilter(defaults);
  EXPECT_EQ(defaults.sizeMinKiB, 0u);
  EXPECT_EQ(defaults.sizeMaxKiB, kDefaultSizeMaxKiB);
  EXPECT_EQ(defaults.createdFrom, kDefaultTimeFrom);
  // Only the low 17 bits are compared with kEndOfDayTime, so the upper modification limit reaches
  // the end of its day whatever its date.
  EXPECT_EQ(defaults.modifiedTo & 0x1FFFFu, kEndOfDayTime);
  EXPECT_EQ(defaults.spareTo, defaults.createdTo);
  EXPECT_EQ(defaults.createdTo, DefaultFilterTimeTo());
  EXPECT_TRUE(defaults.nameTokens.empty());

  const PackedTimestamp today = defaults.createdTo;
  // Adding 1 << 26 to the packed value gives the timestamp that the row labels "dated next year",
  // past the default upper date.
  const PackedTimestamp nextYear = today + (PackedTimestamp{1} << 26);
  struct Case {
    const char16_t* what;
    uint64_t size;
    PackedTimestamp created, modified;
  } cases[] = {
      {u"no modification time", 10, Date(2010, 1, 1), 0},
      {u"no times at all", 10, 0, 0},
      {u"dated next year", 10, nextYear, nextYear},
      {u"200 GiB", uint64_t{200} << 30, Date(2010, 1, 1), Date(2010, 1, 1)},
      {u"a plain file", 10, Date(2010, 1, 1), Date(2011, 1, 1)},
  };
  for (const Case& c : cases) {
    FileRecord r = File(u"x.jpg", c.size, c.created, c.modified);
    // Every row must pass: the defaults hide no found file, whether it is undated, future-dated or
    // 200 GiB.
    EXPECT_TRUE(Passes(r)) << Utf16ToUtf8(c.what);
    FreeFileRecord(&r);
  }
}

// The ranges allow creation in 2015, modification in 2016 and at most 1024 KiB; a file outside
// either date range fails, a zero time counts as unknown and passes, and 2 << 20 bytes is 2048
// KiB, above the limit.
TEST_F(FilterTest, RangesTheUserSetDoConstrain) {
  FileFilter f = saved_;
  f.createdFrom = Date(2015, 1, 1);
  f.createdTo = Date(2015, 12, 31);
  f.modifiedFrom = Date(2016, 1, 1);
  f.modifiedTo = Date(2016, 12, 31);
  f.sizeMaxKiB = 1024;
  SetFileFilter(f);
  struct Case {
    uint64_t size;
    PackedTimestamp created, modified;
    bool passes;
  } cases[] = {
      {10, Date(2015, 6, 1), Date(2016, 6, 1), true},
      {10, Date(2014, 6, 1), Date(2016, 6, 1), false},
      {10, Date(2015, 6, 1), Date(2017, 6, 1), false},
      {10, 0, Date(2030, 1, 1), true},  // no creation time passes whatever the modification time
      {10, Date(2015, 6, 1), 0, true},  // an unknown modification time passes
      {2 << 20, Date(2015, 6, 1), Date(2016, 6, 1), false},
  };
  for (const Case& c : cases) {
    FileRecord r = File(u"x.jpg", c.size, c.created, c.modified);
    // Timestamps are printed in hex as raw packed values.
    EXPECT_EQ(Passes(r), c.passes) << std::hex << c.created << " " << c.modified;
    FreeFileRecord(&r);
  }
  // Folders lose the flag; their flag comes from their contents.
  FileRecord folder;
  InitFileRecord(folder, kRootFolderId, u"dir", kKindExistingFolder);
  // The flag is set beforehand so that the check proves the filter clears it on folders.
  folder.flags |= kFlagFilterMatch;
  EXPECT_FALSE(Passes(folder));
  FreeFileRecord(&folder);
}

// A search over the whole store: a carved file (no name of its own, no times) and a dated file of a
// volume, under the default filter and under each criterion. The carved-file volume is listed
// among the matching volumes whenever its file passes.
TEST_F(FilterTest, SearchShowsCarvedFilesBesideDatedOnes) {
  RebuildFileStore(store, nullptr, false);
  FileRecord carved;
  // The carved record is 300 KiB and has no times, so it passes every date range and "at least 100
  // KiB" but fails "at most 100 KiB".
  InitFileRecord(carved, 46, u"00001000.jpg", kKindExistingFile);
  carved.typeId = 46;
  carved.size = 300 << 10;
  ASSERT_NE(AddRecordToRawVolume(store, carved), 0u);
  TestVolume t;
  // The dated file is 20 KiB and was created on 2015-06-01, so the cases for 2016 leave only the
  // carved volume.
  AddDatedFile(t, kRootFolderId, u"holiday.jpg", 20 << 10, Date(2015, 6, 1), Date(2015, 6, 2));
  // The dated volume is expected to be the only one added by this call.
  ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);
  InitFileFilterDefaults();
  FileFilter defaults;
  GetFileFilter(defaults);

  struct Case {
    const char* name;
    void (*set)(FileFilter&);
    std::vector<uint32_t> volumes;  // the matching volumes: 3 carved, 4 dated
  };
  const Case cases[] = {
      {"the defaults", [](FileFilter&) {}, {3, 4}},
      {"the keyword jpg", [](FileFilter& f) { f.pattern = u"jpg"; }, {3, 4}},
      {"a keyword only the carved name holds", [](FileFilter& f) { f.pattern = u"1000"; }, {3}},
      {"a keyword only the dated name holds", [](FileFilter& f) { f.pattern = u"holiday"; }, {4}},
      {"at least 100 KiB", [](FileFilter& f) { f.sizeMinKiB = 100; }, {3}},
      {"at most 100 KiB", [](FileFilter& f) { f.sizeMaxKiB = 100; }, {4}},
      {"created in 2015", [](FileFilter& f) { f.createdFrom = Date(2015, 1, 1); f.createdTo = Date(2015, 12, 31); },
       {3, 4}},
      {"created in 2016", [](FileFilter& f) { f.createdFrom = Date(2016, 1, 1); f.createdTo = Date(2016, 12, 31); },
       {3}},
      {"modified in 2016",
       [](FileFilter& f) { f.modifiedFrom = Date(2016, 1, 1); f.modifiedTo = Date(2016, 12, 31); }, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileFilter f = defaults;
    // Each lambda changes one criterion on a copy of the defaults, so every row tests that
    // criterion alone.
    c.set(f);
    SetFileFilter(f);
    // The filter is applied to the whole store before the matching volumes are listed, so the list
    // reflects this row's filter.
    EXPECT_TRUE(ApplyFilterToStore(store));
    std::vector<uint32_t> matching;
    EXPECT_TRUE(ListFilterMatchingVolumes(store, matching));
    EXPECT_EQ(matching, c.volumes);
    ForgetMessages();
    // Earlier messages are cleared first so that notifications do not pile up across the rows.
    EXPECT_TRUE(NotifyFilterMatches(store));
  }
}

class SortTest : public StoreTestBase {
 protected:
  void SetUp() override {
    StoreTestBase::SetUp();
    RebuildFileStore(store, nullptr, false);
  }
  // The ids are taken by value and returned reordered; result, when given, receives the sort's
  // return value.
  std::vector<uint32_t> Sorted(std::vector<uint32_t> ids, uint32_t mode, bool ascending, bool* result = nullptr) {
    // The read lock is held for the whole sort, giving the one-lock order that SortFileListShared
    // is compared against.
    StoreReadLock lock(store.StoreLock);
    bool ok = SortFileList(ids, store, 4, mode, ascending);
    if (result) *result = ok;
    return ids;
  }
};

TEST_F(SortTest, ByNameFoldersComeFirstAndCaseIsIgnored) {
  TestVolume t;
  uint32_t b = t.Folder(kRootFolderId, u"b");
  t.File(b, u"inside", 1);
  uint32_t upperA = t.File(kRootFolderId, u"A", 1);
  uint32_t c = t.File(kRootFolderId, u"c", 1);
  uint32_t underscore = t.File(kRootFolderId, u"_x", 1);
  uint32_t lowerA = t.File(kRootFolderId, u"a", 1);
  uint32_t ab = t.File(kRootFolderId, u"ab", 1);
  AddVolumeToStore(t.v, store, nullptr, false);

  // Ascending puts the folder b before the files; descending reverses the whole order, folder
  // included.
  EXPECT_EQ(Sorted({upperA, c, b}, kSortByName, true), (std::vector<uint32_t>{b, upperA, c}));
  EXPECT_EQ(Sorted({upperA, c, b}, kSortByName, false), (std::vector<uint32_t>{c, upperA, b}));
  // One order for every pair: '_' sorts before the letters of either case; equal names by id;
  // a name before its extensions.
  EXPECT_EQ(Sorted({ab, lowerA, c, underscore, upperA}, kSortByName, true),
            (std::vector<uint32_t>{underscore, upperA, lowerA, ab, c}));
}

// Names that agree in their first units and differ later, shorter names, both cases and units
// above ASCII: the sort gives the order of a plain comparison of the folded names (then the ids).
TEST_F(SortTest, ByNameMatchesTheFoldedNameOrderWhereverNamesDiffer) {
  const char16_t alphabet[] = {u'a', u'A', u'b', u'_', u'.', u'0', u'\u00E9', u'\u4E2D', u'Z', u'z'};
  TestVolume t;
  std::vector<uint32_t> ids;
  std::vector<std::u16string> names;
  // A fixed seed makes the 3000 names the same on every run.
  uint32_t seed = 12345;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Names get 1 to 13 generated units after the optional head.
    const size_t length = 1 + (seed >> 8) % 13;
    std::u16string name = u"IMG_00";  // a shared head, so many names differ only past eight units
    // About a third of the names drop the shared head, so short names mix with long ones.
    if (seed % 3 == 0) name.clear();
    for (size_t k = 0; k < length; ++k) {
      seed = seed * 1103515245u + 12345u;
      name += alphabet[(seed >> 16) % 10];
    }
    names.push_back(name);
    ids.push_back(t.File(kRootFolderId, name, 1));
  }
  AddVolumeToStore(t.v, store, nullptr, false);
  auto fold = [](std::u16string s) {
    // Only ASCII A to Z are lowered, by adding 32; units such as U+00E9 and U+4E2D compare
    // unchanged.
    for (char16_t& c : s)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
  };
  std::vector<size_t> order(ids.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const std::u16string a = fold(names[x]), b = fold(names[y]);
    // Equal folded names fall back to id order, the tie rule the sort is expected to follow.
    return a != b ? a < b : ids[x] < ids[y];
  });
  std::vector<uint32_t> expected;
  for (size_t i : order) expected.push_back(ids[i]);
  // The ids are given reversed so that the sort has to reorder them.
  std::vector<uint32_t> reversed(ids.rbegin(), ids.rend());
  EXPECT_EQ(Sorted(reversed, kSortByName, true), expected);
}

// The workers' sort reads the keys in slices with the lock given up between them: over a list of
// several slices, with ids that do not resolve among them, it gives the order of the sort under
// one lock, in every mode and direction.
TEST_F(SortTest, SortOutsideTheLockGivesTheSameOrderAcrossSlices) {
  TestVolume t;
  std::vector<uint32_t> ids;
  uint32_t seed = 777;
  for (int i = 0; i < 40000; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Drawing the numbers from 5000 values gives many equal names, so id tie-breaks happen across
    // slices.
    const std::u16string name = (seed % 4 == 0 ? u"Document " : u"img") + U16(std::to_string((seed >> 8) % 5000).c_str());
    ids.push_back(AddDatedFile(t, kRootFolderId, name, (seed >> 4) % 3000, Date(2000 + seed % 20, 1, 1),
                               Date(2001, 1 + seed % 12, 1)));
    // Every thousandth record adds an id from 9000000 up, 40 in all, none of which resolves.
    if (i % 1000 == 0) ids.push_back(9000000 + i);  // never a record
  }
  AddVolumeToStore(t.v, store, nullptr, false);
  for (uint32_t mode : {kSortByName, kSortBySize, kSortByCreated, kSortByModified, kSortNone})
    for (bool ascending : {true, false}) {
      std::vector<uint32_t> shared = ids;
      ASSERT_TRUE(SortFileListShared(shared, store, 4, mode, ascending));
      EXPECT_EQ(shared, Sorted(ids, mode, ascending)) << "mode " << mode << " ascending " << ascending;
    }
  std::vector<uint32_t> empty;
  // An empty list is expected to make SortFileListShared return false.
  EXPECT_FALSE(SortFileListShared(empty, store, 4, kSortByName, true));
}

TEST_F(SortTest, EqualKeysAndUnresolvedIdsKeepAStrictOrder) {
  TestVolume t;
  std::vector<uint32_t> ids;
  // 100 files with the same name and size, so every key ties and only the ids decide.
  for (int i = 0; i < 100; ++i) ids.push_back(t.File(kRootFolderId, u"same", 4096));
  AddVolumeToStore(t.v, store, nullptr, false);
  std::vector<uint32_t> shuffled(ids.rbegin(), ids.rend());
  for (uint32_t mode : {kSortByName, kSortBySize, kSortByCreated, kSortByModified})
    EXPECT_EQ(Sorted(shuffled, mode, true), ids) << "mode " << mode;

  // Unresolved ids go last, in their order, whichever way the list is sorted.
  std::vector<uint32_t> mixed = {900000, ids[5], 4000, ids[2], 1};
  // Resolved ids sort by size, ties by id; the unresolved 900000, 4000 and 1 follow in their input
  // order, and the descending call reverses only the resolved ones.
  EXPECT_EQ(Sorted(mixed, kSortBySize, true), (std::vector<uint32_t>{ids[2], ids[5], 900000, 4000, 1}));
  EXPECT_EQ(Sorted(mixed, kSortBySize, false), (std::vector<uint32_t>{ids[5], ids[2], 900000, 4000, 1}));
  std::vector<uint32_t> none = {900000, 4000, 3000};
  // A list of only unresolved ids keeps its order.
  EXPECT_EQ(Sorted(none, kSortByName, true), none);
}

TEST_F(SortTest, SizesAndTimesSortAsUnsignedNumbers) {
  TestVolume t;
  // The sizes and dates are set so that each mode gives a different order; 1 << 40 bytes must
  // still sort as the largest size.
  uint32_t big = AddDatedFile(t, kRootFolderId, u"big", uint64_t{1} << 40, Date(2020, 1, 1), Date(2001, 1, 1));
  uint32_t small = AddDatedFile(t, kRootFolderId, u"small", 5, Date(2021, 1, 1), Date(2000, 1, 1));
  uint32_t mid = AddDatedFile(t, kRootFolderId, u"mid", 5000, Date(2039, 1, 1), Date(2002, 1, 1));
  AddVolumeToStore(t.v, store, nullptr, false);
  EXPECT_EQ(Sorted({big, small, mid}, kSortBySize, true), (std::vector<uint32_t>{small, mid, big}));
  EXPECT_EQ(Sorted({big, small, mid}, kSortByCreated, false), (std::vector<uint32_t>{mid, small, big}));
  EXPECT_EQ(Sorted({big, small, mid}, kSortByModified, true), (std::vector<uint32_t>{small, big, mid}));
  // kSortNone keeps the input order ascending and reverses it descending.
  EXPECT_EQ(Sorted({big, small, mid}, kSortNone, true), (std::vector<uint32_t>{big, small, mid}));
  EXPECT_EQ(Sorted({big, small, mid}, kSortNone, false), (std::vector<uint32_t>{mid, small, big}));
  bool ok = true;
  // Mode 5 is not one of the named modes: the list is left unchanged and the call returns false,
  // as it also does for an empty list.
  EXPECT_EQ(Sorted({big, small}, 5, true, &ok), (std::vector<uint32_t>{big, small}));
  EXPECT_FALSE(ok);
  Sorted({}, kSortByName, true, &ok);
  EXPECT_FALSE(ok);
}

}  // namespace
