// A results-like window on a real found-file store: the folder tree and the detail list of the
// folder view side by side, both listeners of the store through the application's Qt bridge.
//
// Volume 4:
//   5 root ── Docs ── a.txt (100), b.doc (2000), c.pdf (5000), Old ── old.txt (10)
//          ├─ Pics ── p1.jpg (40000), p2.png (30000)
//          ├─ Empty (no children: the store drops it)
//          ├─ zeta.bin (1)
//          └─ alpha.txt (2048)
#pragma once

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QTest>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "Base/TimeStamp.h"
#include "CkCtrl/ExplorerListCtrl.h"
#include "CkCtrl/ExplorerTreeCtrl.h"
#include "CkCtrl/StateImages.h"
#include "CkCtrl/ViewHooks.h"
#include "FoundFiles/RecordTestSupport.h"
#include "FoundFiles/StoreQueries.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Skin/SkinTestApp.h"
#include "support/Waits.h"

class ResultsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    LoadRecordTestTexts();
    for (const char16_t* line : {u"FileCount:%u files", u"FileCount_One:%u file", u"FindFile:Found Files", u"Name:Name", u"Size:Size",
                                 u"CreateBigTime:Created", u"FixBigTime:Modified", u"WaitSortMinute:Sorting takes %u minutes",
                                 u"SortOK:Sorted", u"Rename:Rename", u"Recover:Recover", u"Open:Open"})
      AddLanguageLine(line);
    InstallUiBridge(&bridge_);
    TheViewHooks().showMessage = [this](const std::u16string& key, const std::u16string& text) {
      messages.push_back(key);
      texts.push_back(text);
    };
    TheViewHooks().showFilePreview = [this](uint32_t a, uint32_t id) { previews.push_back({a, id}); };
    RebuildFileStore(store, nullptr, false);
  }

  void TearDown() override {
    window.reset();
    ClearFileStore(store);
    InstallUiBridge(nullptr);
    TheViewHooks() = savedViewHooks_;
  }

  // Volume 4 as drawn above.
  void AddSampleVolume() {
    TestVolume t;
    docs = t.Folder(kRootFolderId, u"Docs");
    aTxt = t.File(docs, u"a.txt", 100);
    bDoc = t.File(docs, u"b.doc", 2000);
    cPdf = t.File(docs, u"c.pdf", 5000);
    old = t.Folder(docs, u"Old");
    oldTxt = t.File(old, u"old.txt", 10);
    pics = t.Folder(kRootFolderId, u"Pics");
    t.File(pics, u"p1.jpg", 40000);
    t.File(pics, u"p2.png", 30000);
    empty = t.Folder(kRootFolderId, u"Empty");
    zeta = t.File(kRootFolderId, u"zeta.bin", 1);
    alpha = t.File(kRootFolderId, u"alpha.txt", 2048);
    // alpha.txt has its times; the others have none, as carved files and their folders.
    t.At(alpha)->created = PackTimestamp(2024, 5, 1, 13, 45, 7);
    t.At(alpha)->modified = PackTimestamp(2024, 6, 2, 8, 0, 0);
    ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);
  }

  // The window with its two views, then the end of a scan: every view reloads volume 4.
  void OpenWindow(int32_t mode = kViewModeFolders) {
    window = std::make_unique<QWidget>();
    auto* layout = new QHBoxLayout(window.get());
    tree = new CExplorerTreeCtrl(window.get());
    list = new CExplorerListCtrl(window.get());
    layout->addWidget(tree, 1);
    layout->addWidget(list, 3);
    tree->SetViewMode(mode);
    list->SetViewMode(mode);
    tree->Init(&store);
    list->Init(&store);
    window->resize(1000, 400);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kHangBoundMs));
    NotifyStoreListeners(store, 0, WM_STORE_RELOAD, kFirstRealVolumeIndex, 0);
  }

  QTreeWidgetItem* TreeItem(uint32_t a, std::vector<uint32_t> pathBelowRoot) {
    QTreeWidgetItem* item = tree->TopItemOf(a);
    for (uint32_t id : pathBelowRoot) {
      QTreeWidgetItem* next = nullptr;
      for (int i = 0; item != nullptr && i < item->childCount(); ++i)
        if (CExplorerTreeCtrl::ItemId(item->child(i)) == id) next = item->child(i);
      item = next;
    }
    return item;
  }
  // The state image the tree draws for the item: 1 unchecked, 2 checked, 3 partly checked.
  int StateOf(QTreeWidgetItem* item) const {
    return static_cast<const StateImageDelegate*>(tree->itemDelegate())->ImageIndex(tree->indexFromItem(item));
  }
  int RowOf(uint32_t id) {
    const auto& rows = list->RowIds();
    const auto it = std::find(rows.begin(), rows.end(), id);
    return it == rows.end() ? -1 : static_cast<int>(it - rows.begin());
  }
  uint32_t CheckOf(uint32_t a, uint32_t id) {
    StoreReadLock lock(store.StoreLock);
    uint32_t state = 99;
    GetCheckState(store, a, id, state);
    return state;
  }
  std::vector<std::u16string> Names(const std::vector<uint32_t>& ids, uint32_t a = kFirstRealVolumeIndex) {
    StoreReadLock lock(store.StoreLock);
    std::vector<std::u16string> names;
    for (uint32_t id : ids) {
      const FileRecord* r = ResolveNode(store, a, id);
      names.push_back(r ? std::u16string(RecordName(*r)) : u"<gone>");
    }
    return names;
  }

  QtUiBridge bridge_;
  FoundFileStore store;
  std::unique_ptr<QWidget> window;
  CExplorerTreeCtrl* tree = nullptr;  // owned by the window
  CExplorerListCtrl* list = nullptr;  // owned by the window
  const ViewHooks savedViewHooks_ = TheViewHooks();  // put back after the test
  std::vector<std::u16string> messages;
  std::vector<std::u16string> texts;
  std::vector<std::pair<uint32_t, uint32_t>> previews;
  uint32_t docs = 0, aTxt = 0, bDoc = 0, cPdf = 0, old = 0, oldTxt = 0, pics = 0, empty = 0, zeta = 0, alpha = 0;
};
