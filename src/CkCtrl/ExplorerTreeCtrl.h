// The folder pane of the results page: the found volumes (or one view tree of the store) and
// their folders, each folder captioned with the files below it and carrying a three-state check
// image. Children are made when a folder is first expanded; selecting a folder makes the other
// views of the page show it; checking a box changes the whole subtree in the store.
#pragma once

#include <QIcon>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>

#include <cstdint>
#include <string>
#include <vector>

#include "CkCtrl/StoreListener.h"

class QMenu;
class StateImageDelegate;

class CExplorerTreeCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  enum Command : int { kCmdRename = 1232, kCmdRecover = 1237 };
  static constexpr uint32_t kNoAddress = 0xFFFFFFFF;
  static constexpr int kUpdateDelayMs = 100;

  explicit CExplorerTreeCtrl(QWidget* parent = nullptr);

  // Binds the store and registers the tree as a listener.
  void Init(FoundFileStore* store);
  void SetViewMode(int32_t mode) { viewMode_ = mode; }
  int32_t ViewMode() const { return viewMode_; }
  uint32_t ViewAddress() const { return viewAddress_; }

  int64_t OnStoreMessage(uint32_t msg, uint64_t wParam, int64_t lParam);

  // The address of any item (kept in its top-level item); kNoAddress when unknown.
  uint32_t GetItemAddress(const QTreeWidgetItem* item) const;
  static uint32_t ItemId(const QTreeWidgetItem* item);
  // Whether the item's children were made.
  static bool IsFilled(const QTreeWidgetItem* item);

  void AddRootItem(uint32_t a);
  void FillChildren(QTreeWidgetItem* item, uint32_t a, uint32_t id);
  void ExpandPathTo(uint32_t id, uint32_t a);
  void UpdateChildren(uint32_t a, QTreeWidgetItem* item);
  void UpdateCheckImages(QTreeWidgetItem* item, uint32_t a);
  void UpdateRootCheckImage(uint32_t a, QTreeWidgetItem* top);
  QTreeWidgetItem* TopItemOf(uint32_t a) const;
  QRect StateImageRect(const QTreeWidgetItem* item) const;

  void OnCommand(int command);
  QMenu* BuildContextMenu();
  void SetRightClicked(uint32_t a, uint32_t id) {
    rightClickedAddress_ = a;
    rightClickedId_ = id;
  }
  // How many times a folder's children were made (each fill counts once).
  int FillCount() const { return fillCount_; }
  UiTargetId Target() const { return reader_.Target(); }

 signals:
  void ChildrenUpdated();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The style's drive or folder icon, asked of the style once: each ask builds the icon anew, and
  // a tree gets one per folder item.
  const QIcon& ItemIcon(QStyle::StandardPixmap which);
  // Makes a folder item under the parent from the store (the caller holds the store).
  QTreeWidgetItem* AddFolderItem(QTreeWidgetItem* parent, uint32_t a, uint32_t id);
  void FetchSubfolders(uint32_t a, uint32_t id, std::vector<uint32_t>& out) const;
  void SetState(QTreeWidgetItem* item, uint32_t check);
  void OnCurrentChanged(QTreeWidgetItem* current);
  void ScheduleUpdate();
  void RunPendingUpdate();
  void RefreshTopCaption(QTreeWidgetItem* top, uint32_t a);
  void UpdateChildrenHeld(uint32_t a, QTreeWidgetItem* item);
  void UpdateCheckImagesHeld(QTreeWidgetItem* item, uint32_t a);
  // Finds the item of (a, id) by its path from the top-level item; expand makes and opens the
  // items on the way. The last item found, or null when the first is not found; `complete` tells
  // whether every step was found.
  QTreeWidgetItem* WalkPath(uint32_t a, uint32_t id, bool expand, bool* complete);
  void Redraw(bool on);

  mutable StoreReader reader_;
  StateImageDelegate* stateImages_;  // child
  int32_t viewMode_ = kViewModeFolders;
  uint32_t viewAddress_ = 4096;
  uint32_t rightClickedAddress_ = kNoAddress;
  uint32_t rightClickedId_ = 0;
  QTimer updateTimer_;
  bool carvedPending_ = false;
  bool viewPending_ = false;
  int fillCount_ = 0;
  bool notifying_ = false;
  QIcon driveIcon_;  // empty until first asked, and again after a style change
  QIcon folderIcon_;
};
