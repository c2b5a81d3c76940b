/*
 * Checks the store's queries against one small tree that SetUp adds as volume 4 of a rebuilt
 * store. The queries covered are child and path listings, visible and checked sums, check-state
 * clicks with their messages, filter matching and the per-volume lists. SetUp saves the global
 * file filter and clears the messages left over from building. TearDown puts the filter back,
 * because ApplyPattern changes it for the whole process. A second fixture builds a random deep
 * tree and checks that recomputed folder states agree with a recursive count of their children.
 */
#include <functional>
#include <map>

#include "Base/TextConvert.h"
#include "FoundFiles/FileFilter.h"
#include "StoreTestSupport.h"

namespace {

// Volume 4 of the store:
//   5 root ── 6 A ── 7 a1.jpg (10), 8 a2.doc (20), 9 B ── 10 b1.jpg (40)
//          └─ 11 top.txt (80)
class QueriesTest : public StoreTestBase {
 protected:
  // The ids TestVolume hands out in order of creation, starting from 6. SetUp asserts each one, so
  // a change in numbering fails there rather than deep inside a test.
  static constexpr uint32_t kA = 6, kA1 = 7, kA2 = 8, kB = 9, kB1 = 10, kTop = 11;

  void SetUp() override {
    StoreTestBase::SetUp();
    // Saved before anything changes it. ApplyPattern builds its filter from this copy, so only the
    // pattern differs from the default.
    GetFileFilter(savedFilter_);
    RebuildFileStore(store, nullptr, false);
    TestVolume t;
    ASSERT_EQ(t.Folder(kRootFolderId, u"A"), kA);
    ASSERT_EQ(t.File(kA, u"a1.jpg", 10), kA1);
    ASSERT_EQ(t.File(kA, u"a2.doc", 20), kA2);
    ASSERT_EQ(t.Folder(kA, u"B"), kB);
    ASSERT_EQ(t.File(kB, u"b1.jpg", 40), kB1);
    ASSERT_EQ(t.File(kRootFolderId, u"top.txt", 80), kTop);
    // Being the first volume added to the rebuilt store, it lands at index 4, which is what R()
    // and the tests use.
    ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);
    // Drops the messages sent while building, so ListenerSeen() in each test counts only what that
    // test caused.
    ForgetMessages();
  }
  void TearDown() override {
    SetFileFilter(savedFilter_);
    StoreTestBase::TearDown();
  }

  FileRecord* R(uint32_t id, uint32_t volume = 4) { return FindFileRecord(store.volumes[volume], id); }
  // The order here matches the order in Step::states: root, A, a1, a2, B, b1, top.
  std::vector<uint32_t> States() {
    std::vector<uint32_t> s;
    for (uint32_t id : {kRootFolderId, kA, kA1, kA2, kB, kB1, kTop}) s.push_back(GetRecordCheckState(*R(id)));
    return s;
  }
  void ApplyPattern(const char16_t* pattern) {
    // Copies the saved filter so that an earlier ApplyPattern in the same test leaves nothing
    // behind.
    FileFilter f = savedFilter_;
    f.pattern = pattern;
    SetFileFilter(f);
    // Reflags every record against the new pattern; the filter-mode and matching tests read those
    // flags.
    ApplyFilterToStore(store);
  }

  FileFilter savedFilter_;
};

TEST_F(QueriesTest, ChildrenAndPathsSkipTheRootAndStopAtBrokenLinks) {
  // The stale 99 shows that the call replaces the list rather than appending to it.
  std::vector<uint32_t> out{99};
  ASSERT_TRUE(GetRecordChildren(store, 4, kRootFolderId, out, false));
  EXPECT_EQ(out, (std::vector<uint32_t>{kA, kTop}));
  // With true only folders are listed, so top.txt drops out.
  ASSERT_TRUE(GetRecordChildren(store, 4, kRootFolderId, out, true));
  EXPECT_EQ(out, std::vector<uint32_t>{kA});
  // A file has no children: the call fails and leaves the list emptied.
  EXPECT_FALSE(GetRecordChildren(store, 4, kTop, out, false));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(GetRecordChildren(store, 9, kRootFolderId, out, false)) << "no such volume";
  EXPECT_FALSE(GetRecordChildren(store, kViewAddressBit, kRootFolderId, out, false));
  EXPECT_TRUE(HasVisibleSubdirs(store, 4, kRootFolderId));
  // B holds only the file b1, so it has no subfolder to show.
  EXPECT_FALSE(HasVisibleSubdirs(store, 4, kB));

  std::vector<uint32_t> path;
  // The path runs from the record up to the root, with the record first; for the root alone that
  // is one entry.
  EXPECT_TRUE(GetRecordPathIds(store, 4, kRootFolderId, path));
  EXPECT_EQ(path, std::vector<uint32_t>{kRootFolderId});
  path.clear();
  EXPECT_TRUE(GetRecordPathIds(store, 4, kB1, path));
  EXPECT_EQ(path, (std::vector<uint32_t>{kB1, kB, kA, kRootFolderId}));

  // A cycle of parent links never reaches the root: the walk gives up.
  R(kB)->parent = kB1;
  path.clear();
  // The loop is b1 → B → b1. The walk stops and fails.
  EXPECT_FALSE(GetRecordPathIds(store, 4, kB1, path));
  // The walk is bounded by the id count. Here nextId is 12, so the path holds at most 13 entries.
  EXPECT_LE(path.size(), store.volumes[4].nextId + 1u);
  // Puts the link back so the next case starts from a sound tree.
  R(kB)->parent = kA;
  // A record on the way that is missing leaves the partial path.
  R(kB1)->parent = 500;
  path.clear();
  // The path stops at b1, whose parent 500 is absent, and that partial path is what remains.
  EXPECT_FALSE(GetRecordPathIds(store, 4, kB1, path));
  EXPECT_EQ(path, std::vector<uint32_t>{kB1});
  R(kB1)->parent = kB;

  // Views: a node that is not visible leaves the list as it was.
  out = {77};
  // 3000 is not a node of the view, so the call fails and leaves the list as it was.
  EXPECT_FALSE(GetViewChildren(store, kViewAddressBit, 3000, out, false));
  EXPECT_EQ(out, std::vector<uint32_t>{77});
}

TEST_F(QueriesTest, SumsCountEachVisibleFileOnceEvenWhenListsLoop) {
  uint32_t count = 0;
  uint64_t bytes = 0;
  // The visible files are a1 (10), a2 (20), b1 (40) and top (80): 4 files and 150 bytes.
  SumVisibleFiles(store, 4, kRootFolderId, count, bytes);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(bytes, 150u);

  // B lists A (its own ancestor) and b1 twice.
  AppendChildId(*R(kB), kA);
  AppendChildId(*R(kB), kB1);
  count = 0;
  bytes = 0;
  // Even with B listing its ancestor A and listing b1 twice, the sums are unchanged, so each
  // record is visited once.
  SumVisibleFiles(store, 4, kRootFolderId, count, bytes);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(bytes, 150u);
  uint32_t state = 0;
  // This only has to return true: the aggregation must end despite the loop.
  EXPECT_TRUE(AggregateCheckState(store, 4, kRootFolderId, state));
  SetSubtreeCheckState(store, 4, kB, kCheckFull);
  EXPECT_EQ(GetRecordCheckState(*R(kA1)), kCheckFull) << "reached through B's bad entry, once";

  uint32_t viewCount = 0;
  uint64_t viewBytes = 0;
  // The view address is the view bit ORed with the view index. The sum over the by-type view must
  // equal the count that view keeps.
  SumVisibleFilesInView(store, kViewAddressBit | kViewByType, kRootFolderId, viewCount, viewBytes);
  EXPECT_EQ(viewCount, store.views[kViewByType].fileCount);
  EXPECT_GE(viewCount, 3u);
  // 40000 is not a node of the view, so both outputs are reset to 0 even though the previous call
  // left them nonzero.
  SumVisibleFilesInView(store, kViewAddressBit | kViewByType, 40000, viewCount, viewBytes);
  EXPECT_EQ(viewCount, 0u);
  EXPECT_EQ(viewBytes, 0u);
}

TEST_F(QueriesTest, TogglingPropagatesDownAndAggregatesUp) {
  struct Step {
    uint32_t clicked;
    // Reading the steps: 0 is unchecked, 1 fully checked, 2 partly checked.
    std::vector<uint32_t> states;  // root, A, a1, a2, B, b1, top
  } steps[] = {
      {kB, {2, 2, 0, 0, 1, 1, 0}},             // unchecked folder: checked with its files
      {kA, {2, 1, 1, 1, 1, 1, 0}},             // partly checked folder: checked fully
      {kA1, {2, 2, 0, 1, 1, 1, 0}},            // checked file: unchecked, its folder partly
      {kA, {2, 1, 1, 1, 1, 1, 0}},
      {kTop, {1, 1, 1, 1, 1, 1, 1}},           // all children checked: the root too
      {kRootFolderId, {0, 0, 0, 0, 0, 0, 0}},  // the root unchecks everything
      {kB1, {2, 2, 0, 0, 1, 1, 0}},            // the only file of B checks B
      {kB1, {0, 0, 0, 0, 0, 0, 0}},            // and unchecks it again, up to the root
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, 4, step.clicked));
    EXPECT_EQ(States(), step.states) << "after clicking " << step.clicked;
  }
  std::vector<SeenMessage> seen = ListenerSeen();
  ASSERT_EQ(seen.size(), std::size(steps));
  EXPECT_EQ(seen[0].msg, WM_STORE_CHECK_CHANGED);
  // The message carries the volume index in wParam and the clicked id in lParam.
  EXPECT_EQ(seen[0].wParam, 4u);
  EXPECT_EQ(seen[0].lParam, kB);

  // The window that asked is not told; an address that resolves to nothing changes nothing.
  ForgetMessages();
  // The listener itself asks here, so it receives no message for its own change.
  EXPECT_TRUE(SetCheckStateAndPropagate(store, listener_, 4, kTop));
  EXPECT_FALSE(SetCheckStateAndPropagate(store, 0, 4, 4000));
  // Lets any posted message arrive before the test checks that none came.
  DrainUiThread();
  EXPECT_TRUE(ListenerSeen().empty());
  uint32_t state = 9;
  EXPECT_TRUE(GetCheckState(store, 4, kTop, state));
  EXPECT_EQ(state, kCheckFull);
}

TEST_F(QueriesTest, InFilterModeHiddenRecordsKeepTheirStateAndDoNotCount) {
  // Only a1 matches. In filter mode a1 and its folders A and root are visible, and B, b1, a2 and
  // top are hidden.
  ApplyPattern(u"a1");
  SetStoreViewMode(store, kViewModeFilter);
  ASSERT_NE(ResolveNode(store, 4, kA1), nullptr);
  ASSERT_EQ(ResolveNode(store, 4, kB), nullptr);
  // Writes the full state straight into the check bits of b1's flags, bypassing propagation, so
  // the hidden b1 starts out checked.
  R(kB1)->flags = static_cast<uint16_t>(R(kB1)->flags | (kCheckFull << 1));

  // Clicking A reaches only its visible child a1. A is then full, and so is the root, whose only
  // visible child is A.
  ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, 4, kA));
  EXPECT_EQ(States(), (std::vector<uint32_t>{1, 1, 1, 0, 0, 1, 0}))
      << "a2, B and top are hidden: untouched, and the root counts only A";

  // A visible folder whose children are all hidden aggregates to 0.
  R(kB)->flags |= kFlagFilterMatch;
  SetRecordCheckState(*R(kB), kCheckFull);
  uint32_t state = 9;
  // Aggregation uses visible children only. B has none, so the result is none even though B itself
  // was set full, and the hidden b1 keeps its state.
  ASSERT_TRUE(AggregateCheckState(store, 4, kB, state));
  EXPECT_EQ(state, kCheckNone);
  EXPECT_EQ(GetRecordCheckState(*R(kB1)), kCheckFull);
  EXPECT_FALSE(AggregateCheckState(store, 4, kTop, state)) << "hidden";

  uint32_t count = 0;
  uint64_t bytes = 0;
  SumVisibleFiles(store, 4, kRootFolderId, count, bytes);
  // Only a1 is visible: 1 file, 10 bytes.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(bytes, 10u);
  SumCheckedAllVolumes(store, count, bytes);
  EXPECT_EQ(count, 2u) << "every checked file, hidden ones too";
  // a1 (10 bytes) plus the hidden but checked b1 (40 bytes): 2 files, 50 bytes.
  EXPECT_EQ(bytes, 50u);
}

TEST_F(QueriesTest, CheckingInAViewChecksTheFilesAndTheFolderTreeFollowsOnRecompute) {
  const uint32_t typeView = kViewAddressBit | kViewByType;
  // Clicking the Photos category node in the type view checks the two jpg files and leaves a2.doc
  // alone.
  ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, typeView, kCategoryPhoto));
  EXPECT_EQ(GetRecordCheckState(*R(kA1)), kCheckFull);
  EXPECT_EQ(GetRecordCheckState(*R(kB1)), kCheckFull);
  EXPECT_EQ(GetRecordCheckState(*R(kA2)), kCheckNone);
  uint32_t state = 9;
  ASSERT_TRUE(GetCheckState(store, typeView, kRootFolderId, state));
  // The view's root is partial: its photo files are checked while a2.doc and top.txt are not.
  EXPECT_EQ(state, kCheckPartial);
  // The message names the view address, not volume 4.
  EXPECT_EQ(ListenerSeen().back().wParam, typeView);

  // The click in the view changed only the files. The folder states follow on recompute: A is
  // partial (a1 checked, a2 not), B is full and the root is partial.
  RecomputeCheckStates(store, kViewModeFolders);
  EXPECT_EQ(States(), (std::vector<uint32_t>{2, 2, 1, 0, 1, 1, 0}));
  uint32_t count = 0;
  uint64_t bytes = 0;
  // The checked files are a1 and b1: 2 files, 50 bytes.
  SumCheckedFiles(store, 4, kRootFolderId, count, bytes);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bytes, 50u);
  count = 0;
  bytes = 0;
  SumCheckedFiles(store, 4, kA2, count, bytes);
  EXPECT_EQ(count, 0u) << "an unchecked record adds nothing";
}

TEST_F(QueriesTest, VolumeListsAndPictures) {
  std::vector<uint32_t> out;
  // Nothing is checked yet, so the call fails.
  EXPECT_FALSE(ListCheckedVolumes(store, out));
  TestVolume fat;
  fat.File(kRootFolderId, u"old.jpg", 5);
  fat.v.fsKind = kFsKindFat32;
  fat.v.splitKind = kSplitDeleted;
  // This FAT32 deleted-files part becomes volume 5.
  ASSERT_EQ(AddVolumeToStore(fat.v, store, nullptr, false), 1u);
  EXPECT_FALSE(HasCheckedDeletedFat32(store));
  SetCheckStateAndPropagate(store, 0, 4, kA);
  // The first click on the root of volume 5 checks everything in it.
  SetCheckStateAndPropagate(store, 0, 5, kRootFolderId);
  ASSERT_TRUE(ListCheckedVolumes(store, out));
  // Both volumes with a checked record are listed, by index in ascending order.
  EXPECT_EQ(out, (std::vector<uint32_t>{4, 5}));
  EXPECT_TRUE(HasCheckedDeletedFat32(store));
  // Only the folders directly under the root are listed: A, not top.txt.
  ListRootDirectories(store, 4, out);
  EXPECT_EQ(out, std::vector<uint32_t>{kA});

  // A FAT32 volume not yet split (the results shown while a scan runs): its deleted files count.
  SetCheckStateAndPropagate(store, 0, 5, kRootFolderId);
  TestVolume whole;
  const uint32_t folder = whole.Folder(kRootFolderId, u"Gone");
  const uint32_t gone = whole.Add(folder, u"gone.bin", kKindDeletedFile, 7);
  const uint32_t kept = whole.File(kRootFolderId, u"kept.bin", 9);
  whole.v.fsKind = kFsKindFat32;
  whole.v.splitKind = kSplitWhole;
  ASSERT_EQ(AddVolumeToStore(whole.v, store, nullptr, false), 1u);
  // The whole FAT32 volume is the third one added, so it sits at index 6.
  const VolumeRecord& added = store.volumes[6];
  EXPECT_TRUE(HasDeletedFat32Below(store, added, gone, false));
  EXPECT_TRUE(HasDeletedFat32Below(store, added, folder, false));
  // The deleted gone.bin is found at its own record, through its folder, and from the root.
  EXPECT_TRUE(HasDeletedFat32Below(store, added, kRootFolderId, false));
  // kept.bin is an existing file with nothing deleted below it.
  EXPECT_FALSE(HasDeletedFat32Below(store, added, kept, false));
  EXPECT_FALSE(HasDeletedFat32Below(store, store.volumes[4], kRootFolderId, false));  // not FAT32
  SetCheckStateAndPropagate(store, 0, 6, kept);
  // Only the existing file is checked, so this is still false.
  EXPECT_FALSE(HasCheckedDeletedFat32(store));  // only the existing file is checked
  SetCheckStateAndPropagate(store, 0, 6, gone);
  EXPECT_TRUE(HasCheckedDeletedFat32(store));

  uint32_t id = 0;
  // The ids are searched in the given order. a1.jpg is found even though it comes last.
  EXPECT_TRUE(FindFirstPictureId(store, {kA2, kTop, kA1}, 4, id));
  EXPECT_EQ(id, kA1);
  EXPECT_TRUE(FindFirstPictureId(store, {kA2, kTop}, 4, id));
  // With no jpg in the list the result is a2, the first id listed.
  EXPECT_EQ(id, kA2);
  id = 77;
  // An empty list fails and leaves the id as it was.
  EXPECT_FALSE(FindFirstPictureId(store, {}, 4, id));
  EXPECT_EQ(id, 77u);

  ApplyPattern(u"old");
  // "old" matches only old.jpg, which is in volume 5.
  EXPECT_TRUE(ListFilterMatchingVolumes(store, out));
  EXPECT_EQ(out, std::vector<uint32_t>{5});
  ForgetMessages();
  // One message is sent per matching volume, with the volume index in wParam.
  EXPECT_TRUE(NotifyFilterMatches(store));
  ASSERT_EQ(ListenerSeen().size(), 1u);
  EXPECT_EQ(ListenerSeen()[0].msg, WM_STORE_FILTER_APPLIED);
  EXPECT_EQ(ListenerSeen()[0].wParam, 5u);

  ApplyPattern(u"nothing-matches-this");
  EXPECT_FALSE(ListFilterMatchingVolumes(store, out));
  // With no match both calls fail and no further message is sent.
  EXPECT_FALSE(NotifyFilterMatches(store));
  EXPECT_EQ(ListenerSeen().size(), 1u);
}

TEST_F(QueriesTest, TheFilterPassFlagsFoldersAboveMatchingFiles) {
  // The match flags b1 and every folder up to the root, but not a1 or top.
  ApplyPattern(u"b1");
  EXPECT_TRUE(R(kB1)->flags & kFlagFilterMatch);
  EXPECT_TRUE(R(kB)->flags & kFlagFilterMatch);
  EXPECT_TRUE(R(kA)->flags & kFlagFilterMatch);
  EXPECT_TRUE(R(kRootFolderId)->flags & kFlagFilterMatch);
  EXPECT_FALSE(R(kA1)->flags & kFlagFilterMatch);
  EXPECT_FALSE(R(kTop)->flags & kFlagFilterMatch);
  // A pattern that now matches elsewhere clears the old path.
  ApplyPattern(u"top");
  EXPECT_FALSE(R(kA)->flags & kFlagFilterMatch);
  EXPECT_TRUE(R(kRootFolderId)->flags & kFlagFilterMatch);
  // Returns false for A, which no longer matches, and true for top.
  EXPECT_FALSE(PropagateFilterMatch(store, store.volumes[4], kA));
  EXPECT_TRUE(PropagateFilterMatch(store, store.volumes[4], kTop));
}

}  // namespace

namespace {

// A deeper tree with files checked at random, folders holding stale states and an empty folder:
// after the recompute every folder with children has the state its children give it, down from
// the deepest level, whatever the order of the folders in their parents' lists.
class CheckStateRecompute : public StoreTestBase {};

TEST_F(CheckStateRecompute, EveryFolderFollowsItsChildrenAtEveryDepth) {
  RebuildFileStore(store, nullptr, false);
  TestVolume t;
  std::vector<uint32_t> folders{kRootFolderId};
  uint32_t seed = 4242;
  // A linear congruential step with a fixed seed, so the tree is the same on every run. The high
  // half of the state is taken modulo the range.
  auto next = [&seed](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % range;
  };
  for (int i = 0; i < 400; ++i) {
    const uint32_t parent = folders[next(static_cast<uint32_t>(folders.size()))];
    const std::u16string name = U16(("n" + std::to_string(i)).c_str());
    // About one record in three is a folder. New records attach to any earlier folder, so the tree
    // nests to varying depths.
    if (next(3) == 0)
      folders.push_back(t.Folder(parent, name));
    else
      t.File(parent, name, 1);
  }
  ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);
  VolumeRecord& v = store.volumes[4];
  // Skips the root id and the record's own id, so a folder listing itself cannot make the
  // recursion below loop.
  auto childrenOf = [&v](uint32_t id) {
    std::vector<uint32_t> out;
    const FileRecord* r = FindFileRecord(v, id);
    for (uint32_t i = 0; r != nullptr && i < r->childCount; ++i)
      if (r->children[i] != kRootFolderId && r->children[i] != id) out.push_back(r->children[i]);
    return out;
  };
  // Files and empty folders checked at random; folders with children start from a stale state.
  std::map<uint32_t, uint32_t> leafState;
  for (uint32_t id = kRootFolderId; id < v.nextId; ++id) {
    FileRecord* r = FindFileRecord(v, id);
    if (r == nullptr) continue;
    const bool parent = !childrenOf(id).empty();
    // Folders with children start partial. That stale value must be replaced wherever their
    // children say otherwise.
    SetRecordCheckState(*r, parent ? kCheckPartial : (next(2) ? kCheckFull : kCheckNone));
    if (!parent) leafState[id] = GetRecordCheckState(*r);
  }
  // The state children give: any partial child gives partial, mixed full and none gives partial,
  // otherwise the one state they share. For example {full, none} gives partial and {full, full}
  // gives full.
  std::function<uint32_t(uint32_t)> expected = [&](uint32_t id) -> uint32_t {
    const std::vector<uint32_t> list = childrenOf(id);
    if (list.empty()) return leafState.at(id);
    bool full = false, none = false;
    for (uint32_t c : list) {
      const uint32_t s = expected(c);
      if (s == kCheckPartial) return kCheckPartial;
      (s == kCheckFull ? full : none) = true;
    }
    return full && none ? kCheckPartial : full ? kCheckFull : kCheckNone;
  };
  // Only folders with children are compared; leaves keep their random state.
  RecomputeCheckStates(store, kViewModeFolders);
  uint32_t full = 0, none = 0, partial = 0;
  for (uint32_t id = kRootFolderId; id < v.nextId; ++id) {
    const FileRecord* r = FindFileRecord(v, id);
    if (r == nullptr || childrenOf(id).empty()) continue;
    const uint32_t state = GetRecordCheckState(*r);
    EXPECT_EQ(state, expected(id)) << "folder " << id;
    (state == kCheckFull ? full : state == kCheckNone ? none : partial) += 1;
  }
  // Guards against a tree in which every folder comes out partial, which would pass even if the
  // recompute just kept the stale states.
  EXPECT_GT(full + none, 0u) << "the tree gives more than partial folders";
  EXPECT_GT(partial, 0u);
}

}  // namespace
