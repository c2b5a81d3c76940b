/*
 * Tests for the store's classification views, a type view and two date views, which are built at
 * each rebuild and filled as volumes are added. They cover how packed timestamps map to year,
 * month and day folder ids, with damaged or out-of-range dates turned away, and how files land
 * under date, type, group and category folders. They also cover file counts, totals and captions,
 * stopping insertion through the state word, date-folder names in the name pool, and trees that
 * stay empty when the edition switch or ClassifyGate is off. Each fixture test first rebuilds the
 * store, then adds TestVolumes and addresses views as kViewAddressBit | view.
 */
#include "Base/CheckedHeap.h"
#include "Base/Progress.h"
#include "StoreTestSupport.h"

namespace {

// Adds lookups from a stored record to its view node, and from a node to its ancestor path, so
// tests can check where a file was placed.
class ViewsTest : public StoreTestBase {
 protected:
  // The file node of a view that shows record `recordId` of volume `index`; 0 when none.
  uint32_t NodeShowing(uint32_t view, uint32_t index, uint32_t recordId) {
    // Scans every node id from 1 below nextId and returns the first leaf whose volume index and
    // record id match. Folder nodes holding files have children, so they never match.
    const VolumeRecord& tree = store.views[view];
    for (uint32_t id = 1; id < tree.nextId; ++id) {
      const ViewNode* node = FindViewNode(tree, id);
      if (node && node->childCount == 0 && node->volumeIndex == index && node->recordId == recordId) return id;
    }
    return 0;
  }
  // The path starts with the node itself and then lists its ancestors upward, for example file,
  // day, month, year and then the top id.
  std::vector<uint32_t> PathOf(uint32_t view, uint32_t node) {
    std::vector<uint32_t> path;
    EXPECT_TRUE(GetViewPathIds(store, kViewAddressBit | view, node, path));
    return path;
  }
};

// The expected ids fit this layout: year ids are the year itself, and month ids are 2040 +
// 12×(year−1980) + (month−1), so March 2015 is 2040+420+2 = 2462. Day ids follow in 31 slots per
// month, so 31 February 2015 sits 7 below 7 March (15841 against 15848).
TEST(ViewIds, DayFolderIdsOnlyForRealDates) {
  struct Case {
    PackedTimestamp time;
    uint32_t dayId;
  } cases[] = {
      {Date(2015, 3, 7), 15848},
      {Date(1980, 1, 1), kFirstDayFolderId},
      {Date(2039, 12, 31), kDateFolderIdEnd - 1},
      {Date(2015, 2, 31), 15841},         // every month has 31 day folders
      {0, 0},                             // no time
      {RawTime(35, 0, 7), 0},             // month 0 would land in December 2014
      {RawTime(35, 13, 1), 0},            // month 13 would land in January 2016
      {RawTime(35, 3, 0), 0},             // day 0 would land on the last day of February
      {Date(2040, 1, 1), 0},              // beyond the day folders
      {RawTime(61, 1, 1), 0},             // 2041
  };
  // The time is streamed in hex so that a failing case shows its raw fields.
  for (const Case& c : cases) EXPECT_EQ(DayFolderIdOf(c.time), c.dayId) << std::hex << c.time;

  uint32_t year = 0, month = 0;
  // The day id splits back into its year id and month id.
  ASSERT_TRUE(SplitDayFolderId(15848, year, month));
  EXPECT_EQ(year, 2015u);
  EXPECT_EQ(month, 2462u);
  ASSERT_TRUE(SplitDayFolderId(kDateFolderIdEnd - 1, year, month));
  EXPECT_EQ(year, 2039u);
  EXPECT_EQ(month, 2040u + 12 * 59 + 11);
  // A month id or an id past the last day folder is not a day id.
  EXPECT_FALSE(SplitDayFolderId(2462, year, month)) << "a month id is not a day id";
  EXPECT_FALSE(SplitDayFolderId(kDateFolderIdEnd, year, month));

  // Office type ids fold into their shared group folders, another known type keeps its own id as
  // its folder, and ids without a folder give 0.
  EXPECT_EQ(TypeViewFolderOf(36), kWordGroupFolder);
  EXPECT_EQ(TypeViewFolderOf(87), kExcelGroupFolder);
  EXPECT_EQ(TypeViewFolderOf(90), kPowerPointGroupFolder);
  EXPECT_EQ(TypeViewFolderOf(46), 46u);
  EXPECT_EQ(TypeViewFolderOf(234), 0u);
  EXPECT_EQ(TypeViewFolderOf(35), 0u);
}

// Each file carries a mix of valid and damaged times. a is valid only when created, b only when
// modified, c is damaged in both, and d is damaged when created but valid on the last day when
// modified.
TEST_F(ViewsTest, FilesGoUnderTheirDayFoldersOnlyWhenTheDateIsValid) {
  RebuildFileStore(store, nullptr, false);
  TestVolume t;
  uint32_t dir = t.Folder(kRootFolderId, u"dir");
  uint32_t a = AddDatedFile(t, dir, u"a.jpg", 100, Date(2015, 3, 7), RawTime(61, 1, 1));
  uint32_t b = AddDatedFile(t, dir, u"b.jpg", 200, 0, Date(2015, 3, 7));
  uint32_t c = AddDatedFile(t, dir, u"c.jpg", 400, RawTime(35, 0, 7), RawTime(35, 13, 1));
  uint32_t d = AddDatedFile(t, dir, u"d.jpg", 800, RawTime(35, 3, 0), Date(2039, 12, 31));
  ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);

  // Creation view: only a.
  uint32_t nodeA = NodeShowing(kViewByCreated, 4, a);
  ASSERT_NE(nodeA, 0u);
  // File node ids start at kDateFolderIdEnd, so they never collide with the date folder ids below
  // it.
  EXPECT_GE(nodeA, kDateFolderIdEnd);
  EXPECT_EQ(PathOf(kViewByCreated, nodeA), (std::vector<uint32_t>{nodeA, 15848, 2462, 2015, 5}));
  EXPECT_EQ(NodeShowing(kViewByCreated, 4, b), 0u);
  EXPECT_EQ(NodeShowing(kViewByCreated, 4, c), 0u);
  EXPECT_EQ(NodeShowing(kViewByCreated, 4, d), 0u);
  // The creation view's top level holds only the years that received a file.
  EXPECT_EQ(ViewChildren(store, kViewByCreated, kRootFolderId), std::vector<uint32_t>{2015});

  // Modification view: b and d (a's 2041 and c's month 13 have no folder).
  EXPECT_EQ(NodeShowing(kViewByModified, 4, a), 0u);
  EXPECT_EQ(NodeShowing(kViewByModified, 4, c), 0u);
  EXPECT_NE(NodeShowing(kViewByModified, 4, b), 0u);
  uint32_t nodeD = NodeShowing(kViewByModified, 4, d);
  ASSERT_NE(nodeD, 0u);
  EXPECT_EQ(PathOf(kViewByModified, nodeD)[1], kDateFolderIdEnd - 1);
  EXPECT_EQ(ViewChildren(store, kViewByModified, kRootFolderId), (std::vector<uint32_t>{2015, 2039}));

  // Every file is in the type view.
  for (uint32_t id : {a, b, c, d}) EXPECT_NE(NodeShowing(kViewByType, 4, id), 0u) << id;

  // fileCount counts files placed in the view: all four by type, only a by creation, and b and d
  // by modification.
  EXPECT_EQ(store.views[kViewByType].fileCount, 4u);
  EXPECT_EQ(store.views[kViewByCreated].fileCount, 1u);
  EXPECT_EQ(store.views[kViewByModified].fileCount, 2u);
  // The folder records of the date volume carry the totals of their nodes.
  EXPECT_EQ(FindFileRecord(store.volumes[kViewByModified], 2015)->filesBelow, 1u);
  EXPECT_EQ(FindFileRecord(store.volumes[kViewByModified], kRootFolderId)->size, 1000u);
  uint32_t count = 0;
  uint64_t bytes = 0;
  // Summing the year-2039 node reaches d alone, giving one file of 800 bytes.
  EXPECT_EQ(SumViewNode(store, nullptr, kViewAddressBit | kViewByModified, 2039, count, bytes), 1u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(bytes, 800u);
}

TEST_F(ViewsTest, OfficeFilesGoToTheirGroupFoldersAndTypesToTheirCategories) {
  AddLanguageLine(u"TypeFolderWord:Word documents");
  RebuildFileStore(store, nullptr, false);
  TestVolume t;
  std::vector<uint32_t> ids;
  for (const char16_t* name : {u"a.doc", u"b.docx", u"c.xls", u"d.xlsx", u"e.ppt", u"f.pptx", u"g.html", u"h.jpg"})
    ids.push_back(t.File(kRootFolderId, name, 1));
  ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);

  // Element 1 of the path is the folder directly above the file's node.
  auto folderOf = [&](uint32_t id) { return PathOf(kViewByType, NodeShowing(kViewByType, 4, id))[1]; };
  EXPECT_EQ(folderOf(ids[0]), kWordGroupFolder);
  EXPECT_EQ(folderOf(ids[1]), kWordGroupFolder);
  EXPECT_EQ(folderOf(ids[2]), kExcelGroupFolder);
  EXPECT_EQ(folderOf(ids[3]), kExcelGroupFolder);
  EXPECT_EQ(folderOf(ids[4]), kPowerPointGroupFolder);
  EXPECT_EQ(folderOf(ids[5]), kPowerPointGroupFolder);
  EXPECT_EQ(PathOf(kViewByType, NodeShowing(kViewByType, 4, ids[6])),
            (std::vector<uint32_t>{NodeShowing(kViewByType, 4, ids[6]), 79, kCategoryOther, 5}));
  // Categories in the order their first file arrived; no "doc" or "docx" folders.
  EXPECT_EQ(ViewChildren(store, kViewByType, kRootFolderId),
            (std::vector<uint32_t>{kCategoryDocument, kCategoryOther, kCategoryPhoto}));
  EXPECT_EQ(ViewChildren(store, kViewByType, kCategoryDocument),
            (std::vector<uint32_t>{kWordGroupFolder, kExcelGroupFolder, kPowerPointGroupFolder}));
  // Office files go straight to their group folders, so no node is made for their own type ids.
  EXPECT_EQ(FindViewNode(store.views[kViewByType], 36), nullptr);
  EXPECT_EQ(FindViewNode(store.views[kViewByType], 37), nullptr);
  // The folder node shows the folder record of slot 0, which is named by the language.
  std::u16string caption;
  // The caption is the language name, five spaces, then the count formatted with the FileCount
  // text.
  ASSERT_EQ(FormatNodeCaption(store, kViewAddressBit | kViewByType, kWordGroupFolder, caption), 1u);
  EXPECT_EQ(caption, u"Word documents     (2 files)");
}

// Volume index 4 is the first volume added after the rebuild and 5 the second. Both share one day
// folder in the creation view.
TEST_F(ViewsTest, ASecondVolumeReusesTheDayFolderAndFollowsTheEarlierFiles) {
  RebuildFileStore(store, nullptr, false);
  TestVolume first;
  uint32_t a = AddDatedFile(first, kRootFolderId, u"a.jpg", 1, Date(2020, 5, 5), 0);
  AddVolumeToStore(first.v, store, nullptr, false);
  TestVolume second;
  uint32_t b = AddDatedFile(second, kRootFolderId, u"b.jpg", 1, Date(2020, 5, 5), 0);
  AddDatedFile(second, kRootFolderId, u"c.jpg", 1, Date(2019, 5, 5), 0);
  AddVolumeToStore(second.v, store, nullptr, false);

  uint32_t day = DayFolderIdOf(Date(2020, 5, 5));
  // Files under a day folder keep their arrival order across volumes.
  EXPECT_EQ(ViewChildren(store, kViewByCreated, day),
            (std::vector<uint32_t>{NodeShowing(kViewByCreated, 4, a), NodeShowing(kViewByCreated, 5, b)}));
  // c's year 2019 arrives after 2020 yet is listed first.
  EXPECT_EQ(ViewChildren(store, kViewByCreated, kRootFolderId), (std::vector<uint32_t>{2019, 2020}))
      << "years stand in order whatever order they arrive in";
  EXPECT_EQ(store.views[kViewByCreated].fileCount, 3u);
}

// A file with no extension and no times has no type and no dates, so no view takes it.
TEST_F(ViewsTest, EmptyTreesCountNoFiles) {
  RebuildFileStore(store, nullptr, false);
  TestVolume t;
  t.File(kRootFolderId, u"notype", 5);  // unknown type, no times: in no view
  AddVolumeToStore(t.v, store, nullptr, false);
  for (uint32_t v = 0; v < kViewCount; ++v) EXPECT_EQ(store.views[v].fileCount, 0u) << v;
  std::u16string caption;
  // The volume caption of view 1 comes from the SortByCreateTime language text with a two-digit
  // index.
  FormatVolumeCaption(store, kViewAddressBit | 1, caption);
  EXPECT_EQ(caption, u"01  By creation     (0 files)");
}

TEST_F(ViewsTest, AStopRequestEndsTheInsertion) {
  RebuildFileStore(store, nullptr, false);
  TestVolume t;
  for (int i = 0; i < 20; ++i) AddDatedFile(t, kRootFolderId, u"x.jpg", 1, Date(2015, 1, 1), Date(2015, 1, 1));
  // The state word already asks for a stop, so classification ends before any file is placed.
  StoreStateWord stop{kStateStopRequested};
  ASSERT_EQ(AddVolumeToStore(t.v, store, &stop, false), 1u);
  EXPECT_EQ(store.volumeCount, 5u) << "the volume is stored; only its classification stopped";
  for (uint32_t v = 0; v < kViewCount; ++v) {
    EXPECT_EQ(ViewChildren(store, v, kRootFolderId), std::vector<uint32_t>{}) << v;
    EXPECT_EQ(store.views[v].fileCount, 0u);
  }

  // A volume added with a running word is classified, and reports its progress on the way.
  ProgressBlock drained;
  // Taking any earlier progress block first ensures the next take reads one posted by this
  // insertion.
  TakeProgressBlock(drained);
  TestVolume big;
  for (int i = 0; i < 2000; ++i) big.File(kRootFolderId, u"y.jpg", 1);
  StoreStateWord running{0};
  AddVolumeToStore(big.v, store, &running, false);
  EXPECT_EQ(store.views[kViewByType].fileCount, 2000u);
  ProgressBlock posted;
  ASSERT_TRUE(TakeProgressBlock(posted));
  EXPECT_EQ(posted.kind, kProgressSortViews);
  EXPECT_EQ(posted.units.done, 1879u);
  // Progress is measured against the volume's nextId.
  EXPECT_EQ(posted.units.total, big.v.nextId);
}

// The date folders (two volumes of 23,100 each, made at every rebuild of the store) keep their
// names in their volume's name pool: a rename gives one folder a heap name of its own, and a
// rebuild or a clear releases every name, pooled or not, exactly once.
TEST_F(ViewsTest, DateFolderNamesLiveInTheirVolumesPool) {
  // The first rebuild and clear let any one-time allocations settle before the baseline is read.
  RebuildFileStore(store, nullptr, false);
  ClearFileStore(store);
  const uint64_t settled = HeapTotalBytes();
  RebuildFileStore(store, nullptr, false);
  for (uint32_t v : {kViewByCreated, kViewByModified}) {
    SCOPED_TRACE(v);
    const VolumeRecord& dates = store.volumes[v];
    // These are a year, a month, a day and the last day folder. Every one of them must be named
    // from the pool.
    for (uint32_t id : {2015u, 2462u, 15848u, kDateFolderIdEnd - 1}) {  // year, month, day, last day
      const FileRecord* folder = FindFileRecord(dates, id);
      ASSERT_NE(folder, nullptr) << id;
      EXPECT_TRUE(folder->flags & kFlagPooledName) << id;
    }
    EXPECT_EQ(RecordName(*FindFileRecord(dates, 2015)), u"2015 Year");
    EXPECT_EQ(RecordName(*FindFileRecord(dates, 2462)), u"03 Month");
    EXPECT_EQ(RecordName(*FindFileRecord(dates, 15848)), u"07 Day");
    // The top folder's name is not pooled.
    EXPECT_FALSE(FindFileRecord(dates, kRootFolderId)->flags & kFlagPooledName);
  }
  // Renaming gives only that folder a heap name. Its neighbour 2463 and the same id in the other
  // date view keep their pooled names.
  ASSERT_EQ(RenameRecordNotify(store, kViewByCreated, 2462, u"March"), 1u);
  const FileRecord* renamed = FindFileRecord(store.volumes[kViewByCreated], 2462);
  EXPECT_EQ(RecordName(*renamed), u"March");
  EXPECT_FALSE(renamed->flags & kFlagPooledName);
  EXPECT_EQ(RecordName(*FindFileRecord(store.volumes[kViewByCreated], 2463)), u"04 Month");
  EXPECT_EQ(RecordName(*FindFileRecord(store.volumes[kViewByModified], 2462)), u"03 Month");
  RebuildFileStore(store, nullptr, false);
  ClearFileStore(store);
  // The heap returns to the baseline only if the pooled names and the renamed heap name are all
  // released.
  EXPECT_EQ(HeapTotalBytes(), settled);
}

TEST_F(ViewsTest, WithoutClassifyFileOrTheGateTheTreesStayEmpty) {
  // Variant 0 turns the edition switch off with the gate on, and variant 1 turns the switch on
  // with the gate off. Either one keeps the views from being built.
  for (int variant = 0; variant < 2; ++variant) {
    ResetConfigStore();
    SetConfigLoaded(true);
    SetEditionSwitch(u"ClassifyFile", variant == 0 ? u"0" : u"1");
    LoadRecordTestTexts();
    ClassifyGate.store(variant == 0 ? 1 : 0);
    RebuildFileStore(store, nullptr, false);
    EXPECT_FALSE(store.viewsBuilt);
    EXPECT_EQ(store.volumes[1].nextId, kRootFolderId + 1) << "only the root and lost-files folders";
    EXPECT_EQ(store.volumes[2].nextId, kRootFolderId + 1);
    TestVolume t;
    AddDatedFile(t, kRootFolderId, u"a.jpg", 1, Date(2015, 3, 7), Date(2015, 3, 7));
    AddVolumeToStore(t.v, store, nullptr, false);
    for (uint32_t v = 0; v < kViewCount; ++v) {
      // A nextId of 0 means the view tree was never made, not merely left empty.
      EXPECT_EQ(store.views[v].nextId, 0u) << variant;
      EXPECT_FALSE(HasVisibleRoot(store, kViewAddressBit | v));
    }
    // Turning the switch on later does not classify into trees that were never made.
    ClassifyGate.store(1);
    // The switch and gate are back on, but trees are made only at a rebuild, so adding a volume
    // now still leaves them unbuilt.
    ResetConfigStore();
    SetConfigLoaded(true);
    SetEditionSwitch(u"ClassifyFile", u"1");
    LoadRecordTestTexts();
    TestVolume later;
    AddDatedFile(later, kRootFolderId, u"b.jpg", 1, Date(2015, 3, 7), 0);
    AddVolumeToStore(later.v, store, nullptr, false);
    EXPECT_EQ(store.views[kViewByType].nextId, 0u);
  }
}

}  // namespace
