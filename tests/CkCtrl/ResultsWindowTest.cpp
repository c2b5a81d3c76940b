// The folder tree and the detail list together on a real store: what one does, the other and
// the store follow.
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>

#include <thread>

#include "Base/TimeStamp.h"
#include "FoundFiles/FileFilter.h"
#include "ResultsWindowSupport.h"
#include "support/Waits.h"

namespace {

constexpr uint32_t kVolume = kFirstRealVolumeIndex;

TEST_F(ResultsWindowTest, ReloadShowsTheRootSortedWithItsCells) {
  AddSampleVolume();
  OpenWindow();
  EXPECT_EQ(list->ShownAddress(), kVolume);
  EXPECT_EQ(list->ShownFolder(), kRootFolderId);
  // Folders first, then files, by name.
  EXPECT_EQ(Names(list->RowIds()), (std::vector<std::u16string>{u"Docs", u"Pics", u"alpha.txt", u"zeta.bin"}));
  EXPECT_EQ(list->SortColumn(), 0);
  EXPECT_EQ(list->Header()->SortColumn(), 0);
  EXPECT_EQ(list->CellText(0, 0), QStringLiteral("Docs     (4 files)"));
  EXPECT_EQ(list->CellText(2, 0), QStringLiteral("alpha.txt"));
  EXPECT_EQ(list->CellText(2, 1), QStringLiteral("      2 KB"));
  EXPECT_EQ(list->CellText(3, 1), QStringLiteral("      1 KB"));
  EXPECT_EQ(list->model()->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Created"));
  // Known times are shown; unknown ones (files and folders without them) leave their cells empty.
  EXPECT_EQ(list->CellText(2, 2), QStringLiteral("2024-05-01  13:45:07"));
  EXPECT_EQ(list->CellText(2, 3), QStringLiteral("2024-06-02  08:00:00"));
  for (int row : {0, 3})
    for (int column : {2, 3}) EXPECT_TRUE(list->CellText(row, column).isEmpty()) << row << " " << column;

  // The tree: both volumes, volume 4 expanded with its folders that have children.
  QTreeWidgetItem* top = tree->TopItemOf(kVolume);
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(top->isExpanded());
  ASSERT_EQ(top->childCount(), 2);
  EXPECT_EQ(top->child(0)->text(0), QStringLiteral("Docs     (4 files)"));
  EXPECT_EQ(CExplorerTreeCtrl::ItemId(top->child(1)), pics);
  // Docs has a subfolder and shows an expander; Pics has none.
  EXPECT_EQ(top->child(0)->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
  EXPECT_EQ(top->child(1)->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicatorWhenChildless);
  EXPECT_EQ(top->child(1)->childCount(), 0);
}

// A volume's row has its box from the start, as its folders do; a click on it ticks the whole
// volume, and a second one clears it.
TEST_F(ResultsWindowTest, VolumeRowsHaveTheirBoxFromTheStart) {
  AddSampleVolume();
  OpenWindow();
  QTreeWidgetItem* top = tree->TopItemOf(kVolume);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(StateOf(top), 1);  // not ticked, drawn
  const QRect box = tree->StateImageRect(top);
  ASSERT_FALSE(box.isEmpty());
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, box.center());
  EXPECT_EQ(CheckOf(kVolume, kRootFolderId), kCheckFull);
  EXPECT_EQ(CheckOf(kVolume, bDoc), kCheckFull);
  EXPECT_EQ(StateOf(top), 2);
  EXPECT_EQ(StateOf(TreeItem(kVolume, {docs})), 2);
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, box.center());
  EXPECT_EQ(CheckOf(kVolume, bDoc), kCheckNone);
  EXPECT_EQ(StateOf(top), 1);
}

TEST_F(ResultsWindowTest, ListCheckClickReachesTheStoreAndTheTree) {
  AddSampleVolume();
  OpenWindow();
  tree->setCurrentItem(TreeItem(kVolume, {docs}));
  ASSERT_EQ(list->ShownFolder(), docs);
  // Scrolled sideways, the box moves with the row: the click goes where it is drawn.
  list->setColumnWidth(0, 900);
  list->horizontalScrollBar()->setValue(30);
  const int row = RowOf(bDoc);
  ASSERT_GE(row, 0);
  const QRect box = list->CheckBoxRect(row);
  ASSERT_FALSE(box.isEmpty());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, box.center());
  EXPECT_EQ(CheckOf(kVolume, bDoc), kCheckFull) << "one click, one toggle";
  EXPECT_EQ(CheckOf(kVolume, docs), kCheckPartial);
  EXPECT_EQ(StateOf(TreeItem(kVolume, {docs})), 3);
  EXPECT_EQ(StateOf(tree->TopItemOf(kVolume)), 3);
  // A click on the row beside the box only selects.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, box.center() + QPoint(200, 0));
  EXPECT_EQ(CheckOf(kVolume, bDoc), kCheckFull);

  // Every file of Docs checked: Docs is checked, the root partly (Pics is not).
  for (uint32_t id : {aTxt, cPdf, old}) {
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->CheckBoxRect(RowOf(id)).center());
  }
  EXPECT_EQ(CheckOf(kVolume, docs), kCheckFull);
  EXPECT_EQ(StateOf(TreeItem(kVolume, {docs})), 2);
  EXPECT_EQ(StateOf(tree->TopItemOf(kVolume)), 3);
}

TEST_F(ResultsWindowTest, TreeCheckClickTogglesTheSubtreeSelectsAndRepaintsTheList) {
  AddSampleVolume();
  OpenWindow();
  const int docsRow = RowOf(docs);
  const QImage before = list->viewport()->grab(list->CheckBoxRect(docsRow)).toImage();
  QTreeWidgetItem* docsItem = TreeItem(kVolume, {docs});
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->StateImageRect(docsItem).center());
  EXPECT_EQ(CheckOf(kVolume, docs), kCheckFull);
  EXPECT_EQ(CheckOf(kVolume, oldTxt), kCheckFull);
  EXPECT_EQ(StateOf(docsItem), 2);
  // The folder is selected, so the list now shows it; back at the root the box is drawn checked.
  EXPECT_EQ(tree->currentItem(), docsItem);
  EXPECT_EQ(list->ShownFolder(), docs);
  tree->setCurrentItem(tree->TopItemOf(kVolume));
  ASSERT_EQ(list->ShownFolder(), kRootFolderId);
  const QImage after = list->viewport()->grab(list->CheckBoxRect(RowOf(docs))).toImage();
  EXPECT_NE(before, after);
}

TEST_F(ResultsWindowTest, FolderDoubleClickAndTreeKeysMoveBothViews) {
  AddSampleVolume();
  OpenWindow();
  // Double click on the Docs row: the tree expands to it and selects it, the list shows it.
  const QRect docsRow = list->visualRect(list->model()->index(RowOf(docs), 2));
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, docsRow.center());
  QTreeWidgetItem* docsItem = TreeItem(kVolume, {docs});
  ASSERT_NE(docsItem, nullptr);
  EXPECT_EQ(tree->currentItem(), docsItem);
  EXPECT_TRUE(docsItem->isExpanded());
  EXPECT_EQ(list->ShownFolder(), docs);
  // A file's double click asks for its preview.
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(RowOf(cPdf), 2)).center());
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0], std::make_pair(kVolume, cPdf));

  // Arrow keys in the tree: the list follows the current folder.
  tree->setFocus();
  QTest::keyClick(tree, Qt::Key_Down);  // Docs -> Old
  EXPECT_EQ(CExplorerTreeCtrl::ItemId(tree->currentItem()), old);
  EXPECT_EQ(list->ShownFolder(), old);
  EXPECT_EQ(Names(list->RowIds()), std::vector<std::u16string>{u"old.txt"});
  QTest::keyClick(tree, Qt::Key_Down);  // Pics
  EXPECT_EQ(list->ShownFolder(), pics);
}

TEST_F(ResultsWindowTest, HeaderClicksSortOnAWorkerAscendingThenDescending) {
  AddSampleVolume();
  OpenWindow();
  QSignalSpy sorted(list, &CExplorerListCtrl::SortFinished);
  auto clickHeader = [&](int column) {
    const int x = list->Header()->sectionViewportPosition(column) + 20;
    QTest::mouseClick(list->Header()->viewport(), Qt::LeftButton, {}, QPoint(x, 5));
    ASSERT_TRUE(sorted.wait(kHangBoundMs));
  };
  clickHeader(1);
  EXPECT_EQ(Names(list->RowIds()), (std::vector<std::u16string>{u"zeta.bin", u"alpha.txt", u"Docs", u"Pics"}));
  EXPECT_EQ(list->Header()->SortColumn(), 1);
  EXPECT_TRUE(list->SortAscending());
  clickHeader(1);
  EXPECT_EQ(Names(list->RowIds()), (std::vector<std::u16string>{u"Pics", u"Docs", u"alpha.txt", u"zeta.bin"}));
  EXPECT_FALSE(list->SortAscending());
  clickHeader(0);
  EXPECT_TRUE(list->SortAscending());
  EXPECT_EQ(list->SortColumn(), 0);
  EXPECT_TRUE(messages.empty());
}

TEST_F(ResultsWindowTest, ASortOfRowsNoLongerShownIsDropped) {
  AddSampleVolume();
  OpenWindow();
  QSignalSpy sorted(list, &CExplorerListCtrl::SortFinished);
  list->SortByColumn(1);
  // The user moves on before the result arrives.
  tree->setCurrentItem(TreeItem(kVolume, {pics}));
  ASSERT_TRUE(sorted.wait(kHangBoundMs));
  EXPECT_FALSE(sorted.takeFirst().at(0).toBool());
  EXPECT_EQ(list->ShownFolder(), pics);
  EXPECT_EQ(list->SortColumn(), 0);
  EXPECT_EQ(list->RowIds().size(), 2u);
}

TEST_F(ResultsWindowTest, LargeFoldersAreSortedOnLoadOnlyBelowTenThousandAndWarnFrom110000) {
  TestVolume t;
  struct Folder {
    const char16_t* name;
    uint32_t files;
    uint32_t id = 0;
  } folders[] = {{u"a", 9999}, {u"b", 10000}, {u"c", 109999}, {u"d", 110000}};
  for (Folder& f : folders) {
    f.id = t.Folder(kRootFolderId, f.name);
    // Names in falling order, so the store's order is never the sorted one.
    for (uint32_t i = f.files; i > 0; --i) t.File(f.id, u"f" + QString::number(i).rightJustified(6, u'0').toStdU16String(), i);
  }
  ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);
  OpenWindow();
  QSignalSpy sorted(list, &CExplorerListCtrl::SortFinished);
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.files);
    ASSERT_EQ(SelectDirectoryNotify(store, kVolume, f.id), 1u);
    ASSERT_EQ(list->RowIds().size(), f.files);
    const std::vector<std::u16string> firstTwo = Names({list->RowIds()[0], list->RowIds()[1]});
    if (f.files < 10000) {
      EXPECT_EQ(firstTwo, (std::vector<std::u16string>{u"f000001", u"f000002"}));
      EXPECT_EQ(list->SortColumn(), 0);
    } else {
      std::vector<uint32_t> stored;
      {
        StoreReadLock lock(store.StoreLock);
        GetRecordChildren(store, kVolume, f.id, stored, false);
      }
      EXPECT_EQ(list->RowIds(), stored) << "the store's order";
      EXPECT_EQ(list->SortColumn(), -1);
    }
    messages.clear();
    texts.clear();
    // A folder sorted by name on load turns to descending; the others sort ascending.
    list->SortByColumn(0);
    ASSERT_TRUE(sorted.wait(kHangBoundMs));
    EXPECT_EQ(Names({list->RowIds()[0]})[0], f.files < 10000 ? u"f009999" : u"f000001");
    if (f.files >= 110000) {
      EXPECT_EQ(messages, (std::vector<std::u16string>{u"WaitSortMinute", u"SortOK"}));
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts[0], u"Sorting takes 11 minutes");
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
}

TEST_F(ResultsWindowTest, CarvedFilesAreAppendedInBatchesWithoutReordering) {
  AddSampleVolume();
  OpenWindow();
  auto addCarved = [&](const char16_t* name, uint64_t size) {
    FileRecord r;
    InitFileRecord(r, 46, name, kKindExistingFile);
    r.typeId = 46;
    r.size = size;
    ASSERT_NE(AddRecordToRawVolume(store, r), 0u);
  };
  addCarved(u"m.jpg", 10);
  addCarved(u"b.jpg", 20);
  QSignalSpy appended(list, &CExplorerListCtrl::RowsAppended);
  QSignalSpy treeUpdated(tree, &CExplorerTreeCtrl::ChildrenUpdated);
  ASSERT_TRUE(treeUpdated.wait(kHangBoundMs));
  // The carved volume's type folder appeared in the tree; showing it sorts its two files.
  ASSERT_EQ(SelectDirectoryNotify(store, kCarvedVolumeIndex, 46), 1u);
  EXPECT_EQ(tree->currentItem() != nullptr ? CExplorerTreeCtrl::ItemId(tree->currentItem()) : 0u, 46u);
  EXPECT_EQ(Names(list->RowIds(), kCarvedVolumeIndex), (std::vector<std::u16string>{u"b.jpg", u"m.jpg"}));

  // A file of another type brings its folders; what the user expanded stays expanded.
  QTreeWidgetItem* photos = tree->currentItem() != nullptr ? tree->currentItem()->parent() : nullptr;
  ASSERT_NE(photos, nullptr);
  ASSERT_TRUE(photos->isExpanded());
  const int carvedFolders = tree->TopItemOf(kCarvedVolumeIndex)->childCount();
  {
    FileRecord r;
    InitFileRecord(r, 61, u"x.zip", kKindExistingFile);
    r.typeId = 61;
    r.size = 10;
    ASSERT_NE(AddRecordToRawVolume(store, r), 0u);
  }
  ASSERT_TRUE(treeUpdated.wait(kHangBoundMs));
  EXPECT_TRUE(photos->isExpanded());
  EXPECT_EQ(tree->TopItemOf(kCarvedVolumeIndex)->childCount(), carvedFolders + 1);

  // A burst of messages, one file each: the list is only marked, then appends once.
  for (const char16_t* name : {u"a.jpg", u"z.jpg", u"c.jpg"}) addCarved(name, 30);
  EXPECT_EQ(list->RowIds().size(), 2u);
  ASSERT_TRUE(appended.wait(kHangBoundMs));
  EXPECT_EQ(appended.count(), 1);
  EXPECT_EQ(Names(list->RowIds(), kCarvedVolumeIndex),
            (std::vector<std::u16string>{u"b.jpg", u"m.jpg", u"a.jpg", u"z.jpg", u"c.jpg"}));
}

TEST_F(ResultsWindowTest, ContextMenuCommands) {
  AddSampleVolume();
  OpenWindow();
  // A right click on empty space: no row, so Rename and Open answer with their messages.
  QContextMenuEvent empty(QContextMenuEvent::Mouse, QPoint(50, 300), list->viewport()->mapToGlobal(QPoint(50, 300)));
  QApplication::sendEvent(list->viewport(), &empty);
  EXPECT_EQ(list->RightClickedId(), -1);
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(menu, nullptr);
  std::vector<int> commands;
  for (QAction* action : menu->actions()) commands.push_back(action->data().toInt());
  EXPECT_EQ(commands, (std::vector<int>{1234, 1237, 1236, 1238, 1232}));
  menu->actions().last()->trigger();
  menu->close();
  list->OnCommand(CExplorerListCtrl::kCmdOpen);
  list->OnCommand(CExplorerListCtrl::kCmdRecover);
  list->OnCommand(CExplorerListCtrl::kCmdPreview);
  EXPECT_EQ(messages, (std::vector<std::u16string>{u"RightClickToRename", u"RightClickToOpen", u"RightClickToRecover", u"RightClickToPreview"}));

  // A folder's menu has no Preview.
  QMenu* folderMenu = list->BuildContextMenu(true);
  EXPECT_EQ(folderMenu->actions().size(), 4);
  delete folderMenu;

  // Rename a folder shown in the tree: the tree item keeps the bare new name.
  TheViewHooks().renameDialog = [](QWidget*, const std::u16string& name, std::u16string& newName) {
    newName = name + u"-new";
    return true;
  };
  messages.clear();
  list->SetRightClickedId(static_cast<int32_t>(docs));
  list->OnCommand(CExplorerListCtrl::kCmdRename);
  EXPECT_EQ(messages, std::vector<std::u16string>{u"RenameOK"});
  EXPECT_EQ(TreeItem(kVolume, {docs})->text(0), QStringLiteral("Docs-new"));
  // A file's rename changes no tree item.
  list->SetRightClickedId(static_cast<int32_t>(zeta));
  list->OnCommand(CExplorerListCtrl::kCmdRename);
  EXPECT_EQ(messages.back(), u"RenameOK");
  EXPECT_EQ(TreeItem(kVolume, {docs})->text(0), QStringLiteral("Docs-new"));
  EXPECT_EQ(TreeItem(kVolume, {pics})->text(0), QStringLiteral("Pics     (2 files)"));
  list->SetRightClickedId(static_cast<int32_t>(docs));
  // Open on a folder shows it; Recover hands the item to the recovery.
  std::vector<uint32_t> recovered;
  TheViewHooks().saveCurrFile = [&](FoundFileStore&, uint32_t, uint32_t id, QWidget*) { recovered.push_back(id); };
  list->OnCommand(CExplorerListCtrl::kCmdRecover);
  EXPECT_EQ(recovered, std::vector<uint32_t>{docs});
  list->OnCommand(CExplorerListCtrl::kCmdOpen);
  EXPECT_EQ(list->ShownFolder(), docs);
  // A file goes to the open, which tells its own failure in one message: the list adds none.
  std::vector<uint32_t> opened;
  TheViewHooks().quickOpenFile = [&](FoundFileStore&, uint32_t, uint32_t id, QWidget*) {
    opened.push_back(id);
    return 0u;
  };
  const size_t told = messages.size();
  list->SetRightClickedId(static_cast<int32_t>(cPdf));
  list->OnCommand(CExplorerListCtrl::kCmdOpen);
  EXPECT_EQ(opened, std::vector<uint32_t>{cPdf});
  EXPECT_EQ(messages.size(), told);

  // The tree's menu: Recover and Rename of the item under the cursor.
  tree->SetRightClicked(kVolume, pics);
  tree->OnCommand(CExplorerTreeCtrl::kCmdRecover);
  EXPECT_EQ(recovered.back(), pics);
}

TEST_F(ResultsWindowTest, FoldersFillOnceAndItemsKnowTheirAddress) {
  AddSampleVolume();
  OpenWindow();
  QTreeWidgetItem* docsItem = TreeItem(kVolume, {docs});
  const int fills = tree->FillCount();
  docsItem->setExpanded(true);
  docsItem->setExpanded(false);
  docsItem->setExpanded(true);
  EXPECT_EQ(tree->FillCount(), fills + 1);
  EXPECT_EQ(docsItem->childCount(), 1);

  // Every item of a volume's subtree answers the volume's address; an item of no tree none.
  QTreeWidgetItem* top = tree->TopItemOf(kVolume);
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(top->text(0).startsWith(QStringLiteral("%1 ").arg(kVolume - 3, 2, 10, QLatin1Char('0')))) << top->text(0).toStdString();
  EXPECT_EQ(tree->GetItemAddress(docsItem), kVolume);
  EXPECT_EQ(tree->GetItemAddress(docsItem->child(0)), kVolume);
  EXPECT_EQ(tree->GetItemAddress(nullptr), CExplorerTreeCtrl::kNoAddress);
}

// The filter results: both views show only what matches, from the last matching volume.
TEST_F(ResultsWindowTest, FilterResultsShowOnlyMatchingFilesAndTheirFolders) {
  AddSampleVolume();
  FileFilter saved;
  GetFileFilter(saved);
  FileFilter filter = saved;
  filter.pattern = u"txt";
  SetFileFilter(filter);
  SetStoreViewMode(store, kViewModeFilter);
  OpenWindow(kViewModeFilter);
  ASSERT_TRUE(ApplyFilterToStore(store));
  ASSERT_TRUE(NotifyFilterMatches(store));
  EXPECT_EQ(list->ShownAddress(), kVolume);
  EXPECT_EQ(Names(list->RowIds()), (std::vector<std::u16string>{u"Docs", u"alpha.txt"}));
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  QTreeWidgetItem* top = tree->TopItemOf(kVolume);
  ASSERT_NE(top, nullptr);
  ASSERT_EQ(top->childCount(), 1);
  EXPECT_EQ(CExplorerTreeCtrl::ItemId(top->child(0)), docs);
  // The volume's row counts its matches, as its folders' rows do: a.txt, old.txt, alpha.txt.
  EXPECT_TRUE(top->text(0).endsWith(QStringLiteral("  (3 files)"))) << top->text(0).toStdString();
  SetFileFilter(saved);
}

// A worker holding the store exclusively never stalls a paint: the list draws what it drew
// before, and draws afresh once the worker is done.
TEST_F(ResultsWindowTest, PaintingNeverWaitsForTheStore) {
  AddSampleVolume();
  OpenWindow();
  const QImage before = list->viewport()->grab().toImage();
  std::atomic<bool> locked{false}, release{false};
  std::thread worker([&] {
    StoreWriteLock lock(store.StoreLock);
    locked = true;
    while (!release) std::this_thread::yield();
  });
  while (!locked) std::this_thread::yield();
  const QImage during = list->viewport()->grab().toImage();
  release = true;
  worker.join();
  EXPECT_EQ(before, during);
}

TEST(ListSizeText, KilobytesRoundAtFiveHundredBytesAndNeverOverflow) {
  struct Case {
    uint64_t size;
    const char16_t* text;
  } cases[] = {
      {0, u"      0 KB"},    {1, u"      1 KB"},    {1023, u"      1 KB"}, {1024, u"      1 KB"},
      {1523, u"      1 KB"}, {1524, u"      2 KB"}, {2047, u"      2 KB"},
      {uint64_t{3} << 40, u"3221225472 KB"},  // 3 TiB: past what a 32-bit count holds
  };
  for (const Case& c : cases) EXPECT_EQ(FormatListSizeText(c.size), c.text) << c.size;
}

TEST_F(ResultsWindowTest, IconsByExtension) {
  AddSampleVolume();
  OpenWindow();
  EXPECT_EQ(list->GetIconIndex(u"folder.gz", true), 0);
  EXPECT_EQ(list->GetIconIndex(u"README", false), 1);
  EXPECT_EQ(list->GetIconIndex(u".profile", false), 1);
  const int gz = list->GetIconIndex(u"backup.TAR.GZ", false);
  EXPECT_GE(gz, 2);
  EXPECT_EQ(list->GetIconIndex(u"x.gz", false), gz);
  EXPECT_EQ(list->IconKeys()[static_cast<size_t>(gz)], u".gz");
}

}  // namespace
