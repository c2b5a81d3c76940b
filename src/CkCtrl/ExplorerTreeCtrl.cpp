/*
 * Builds and maintains the folder tree of found volumes, or of one view tree of the store, from
 * the found-file store, with each item's id, check-image index, filled flag and (on top-level
 * items only) address kept in item data roles. Children are made when an item is first expanded,
 * under a StoreReader::Hold. Store messages reload the roots, refresh check images, rename items
 * or mark pending work that a single-shot timer runs in one batch. Making an item current sends
 * WM_STORE_SHOW_FOLDER to the other listeners, and a click on a check image changes the subtree in
 * the store, which then reports back through the same messages.
 */
#include "CkCtrl/ExplorerTreeCtrl.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QStyle>

#include <algorithm>

#include "CkCtrl/StateImages.h"
#include "CkCtrl/ViewHooks.h"
#include "FoundFiles/StoreQueries.h"

namespace {

// Every item carries its id here; kAddressRole is set only on top-level items, so GetItemAddress
// climbs to the top to read it.
constexpr int kIdRole = Qt::UserRole;
constexpr int kStateRole = Qt::UserRole + 1;
// Set once an item's children have been made from the store; FillChildren and the update and
// check-image passes test it.
constexpr int kFilledRole = Qt::UserRole + 2;
constexpr int kAddressRole = Qt::UserRole + 3;
// The id given to every top-level item; WalkPath refuses a path whose root end is not this id.
constexpr uint32_t kRootId = 5;

// Converts by explicit length, so the view needs no terminator; an empty view gives an empty
// QString.
QString TreeToQ(std::u16string_view s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

CExplorerTreeCtrl::CExplorerTreeCtrl(QWidget* parent) : QTreeWidget(parent), reader_(this) {
  setHeaderHidden(true);
  setColumnCount(1);
  setRootIsDecorated(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setUniformRowHeights(true);
  // The delegate draws the check image whose index SetState stores under kStateRole.
  stateImages_ = new StateImageDelegate(this, kStateRole);
  setItemDelegate(stateImages_);
  // The one-pixel frame of the results panes.
  setFrameStyle(QFrame::Box | QFrame::Plain);
  setLineWidth(1);
  QPalette pal = palette();
  // The colour a plain frame line is drawn in.
  pal.setColor(QPalette::WindowText, QColor(0xCA, 0xCC, 0xCF));
  setPalette(pal);
  // Single-shot: a burst of store messages starts it once, and RunPendingUpdate handles them all
  // together.
  updateTimer_.setSingleShot(true);
  updateTimer_.setInterval(kUpdateDelayMs);
  connect(&updateTimer_, &QTimer::timeout, this, &CExplorerTreeCtrl::RunPendingUpdate);
  connect(this, &QTreeWidget::itemExpanded, this,
          [this](QTreeWidgetItem* item) { FillChildren(item, GetItemAddress(item), ItemId(item)); });
  connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) { OnCurrentChanged(current); });
}

void CExplorerTreeCtrl::Init(FoundFileStore* store) {
  reader_.SetStore(store);
  reader_.ListenWhileShown(this, [this](uint32_t msg, uint64_t w, int64_t l) { return OnStoreMessage(msg, w, l); });
}

// ---- Items -------------------------------------------------------------------------------------

uint32_t CExplorerTreeCtrl::GetItemAddress(const QTreeWidgetItem* item) const {
  // Null gives kNoAddress, as does a top-level item that never received an address.
  if (item == nullptr) return kNoAddress;
  // Folders are never deeper than the store's records allow; the walk stops at the top anyway.
  while (item->parent() != nullptr) item = item->parent();
  const QVariant kept = item->data(0, kAddressRole);
  return kept.isValid() ? kept.toUInt() : kNoAddress;
}

uint32_t CExplorerTreeCtrl::ItemId(const QTreeWidgetItem* item) {
  // Null gives 0, and so does an item without an id role, since an invalid QVariant converts to 0.
  return item != nullptr ? item->data(0, kIdRole).toUInt() : 0;
}

bool CExplorerTreeCtrl::IsFilled(const QTreeWidgetItem* item) {
  return item != nullptr && item->data(0, kFilledRole).toBool();
}

void CExplorerTreeCtrl::SetState(QTreeWidgetItem* item, uint32_t check) {
  // Check values 0, 1 and 2 map to images 1, 2 and 3, and any larger value is shown as image 1;
  // for example check 2 gives 3 and check 7 gives 1. The role is written only when the image
  // changes, so an unchanged state causes no repaint.
  const int image = static_cast<int>(check > 2 ? 0 : check) + 1;
  if (item != nullptr && item->data(0, kStateRole).toInt() != image) item->setData(0, kStateRole, image);
}

QRect CExplorerTreeCtrl::StateImageRect(const QTreeWidgetItem* item) const {
  if (item == nullptr) return {};
  // Used by mousePressEvent to tell a click on the check image from a click on the caption; null
  // gives an empty rect, which contains no point.
  return StateImageDelegate::ImageRect(visualItemRect(item));
}

QTreeWidgetItem* CExplorerTreeCtrl::TopItemOf(uint32_t a) const {
  // Linear scan; the first top-level item with a matching address wins.
  for (int i = 0; i < topLevelItemCount(); ++i)
    if (GetItemAddress(topLevelItem(i)) == a) return topLevelItem(i);
  return nullptr;
}

void CExplorerTreeCtrl::AddRootItem(uint32_t a) {
  FoundFileStore* store = reader_.Store();
  if (store == nullptr) return;
  StoreReader::Hold hold(reader_);
  // Volumes the store reports as not visible, and those whose caption cannot be formatted, get no
  // item.
  if (!HasVisibleRoot(*store, a)) return;
  std::u16string caption;
  if (!FormatVolumeRowCaption(*store, a, caption)) return;
  auto* item = new QTreeWidgetItem(this, QStringList(TreeToQ(caption)));
  item->setData(0, kIdRole, kRootId);
  item->setData(0, kAddressRole, a);
  item->setIcon(0, ItemIcon(QStyle::SP_DriveHDIcon));
  // The expander shows before any children exist, so the user can open the volume and trigger the
  // fill.
  item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  // The volume's box shows from the start, as its folders' do, and ticks the whole volume.
  UpdateRootCheckImage(a, item);
}

const QIcon& CExplorerTreeCtrl::ItemIcon(QStyle::StandardPixmap which) {
  // Only two slots: the drive icon has its own, and every other pixmap is kept in the folder slot.
  QIcon& icon = which == QStyle::SP_DriveHDIcon ? driveIcon_ : folderIcon_;
  if (icon.isNull()) icon = style()->standardIcon(which);
  return icon;
}

void CExplorerTreeCtrl::changeEvent(QEvent* event) {
  if (event->type() == QEvent::StyleChange) {
    // Emptied so the next ItemIcon call asks the new style.
    driveIcon_ = QIcon();
    folderIcon_ = QIcon();
  }
  QTreeWidget::changeEvent(event);
}

void CExplorerTreeCtrl::FetchSubfolders(uint32_t a, uint32_t id, std::vector<uint32_t>& out) const {
  // Cleared first, so a missing store yields an empty list; the caller holds the store.
  out.clear();
  FoundFileStore* store = reader_.Store();
  if (store == nullptr) return;
  if (IsViewAddress(a))
    GetViewChildren(*store, a, id, out, true);
  else
    GetRecordChildren(*store, a, id, out, true);
}

QTreeWidgetItem* CExplorerTreeCtrl::AddFolderItem(QTreeWidgetItem* parent, uint32_t a, uint32_t id) {
  // Requires a bound store and a Hold by the caller; when the caption cannot be formatted no item
  // is made and null is returned.
  FoundFileStore& store = *reader_.Store();
  std::u16string caption;
  uint32_t check = 0;
  if (!FormatNodeCaption(store, a, id, caption, &check)) return nullptr;
  auto* item = new QTreeWidgetItem(parent, QStringList(TreeToQ(caption)));
  item->setData(0, kIdRole, id);
  item->setIcon(0, ItemIcon(QStyle::SP_DirIcon));
  SetState(item, check);
  // Unfilled folders show an expander only when the store reports visible subfolders.
  item->setChildIndicatorPolicy(HasVisibleSubdirs(store, a, id) ? QTreeWidgetItem::ShowIndicator
                                                                 : QTreeWidgetItem::DontShowIndicatorWhenChildless);
  return item;
}

void CExplorerTreeCtrl::FillChildren(QTreeWidgetItem* item, uint32_t a, uint32_t id) {
  // A filled item is never rebuilt here; UpdateChildren adds its new children instead.
  if (item == nullptr || a == kNoAddress || reader_.Store() == nullptr || IsFilled(item)) return;
  StoreReader::Hold hold(reader_);
  // Deletes whatever children the item had before its first fill.
  qDeleteAll(item->takeChildren());
  std::vector<uint32_t> ids;
  FetchSubfolders(a, id, ids);
  for (uint32_t child : ids) AddFolderItem(item, a, child);
  item->setData(0, kFilledRole, true);
  // Once filled, an item with no children loses its expander.
  item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
  ++fillCount_;
}

QTreeWidgetItem* CExplorerTreeCtrl::WalkPath(uint32_t a, uint32_t id, bool expand, bool* complete) {
  FoundFileStore* store = reader_.Store();
  *complete = false;
  if (store == nullptr) return nullptr;
  std::vector<uint32_t> path;
  {
    // The hold covers only the path query and ends before the walk, because FillChildren takes its
    // own hold.
    StoreReader::Hold hold(reader_);
    const bool reached = IsViewAddress(a) ? GetViewPathIds(*store, a, id, path) : GetRecordPathIds(*store, a, id, path);
    if (!reached) return nullptr;
  }
  // The path runs from the folder up to the root, so it is walked in reverse. For path {42, 17,
  // 5}, step 5 must be the root id and matches TopItemOf(a), then 17 is sought among that item's
  // children and 42 among 17's.
  QTreeWidgetItem* found = nullptr;
  // From the root end: the path runs from the folder up to the root.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    QTreeWidgetItem* next = nullptr;
    if (found == nullptr) {
      if (*it != kRootId) return nullptr;
      next = TopItemOf(a);
    } else {
      if (expand) FillChildren(found, a, ItemId(found));
      for (int i = 0; i < found->childCount() && next == nullptr; ++i)
        if (ItemId(found->child(i)) == *it) next = found->child(i);
    }
    // A step not found ends the walk with the deepest item reached, and complete stays false.
    if (next == nullptr) return found;
    found = next;
    // Every item on the way is opened except the last; ExpandPathTo decides about that one.
    if (expand && std::next(it) != path.rend()) found->setExpanded(true);
  }
  *complete = true;
  return found;
}

void CExplorerTreeCtrl::ExpandPathTo(uint32_t id, uint32_t a) {
  bool complete = false;
  QTreeWidgetItem* last = WalkPath(a, id, true, &complete);
  if (last == nullptr) return;
  // The target is opened only when it has children or may have them; opening it fills it through
  // itemExpanded.
  if (IsFilled(last) || last->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator) last->setExpanded(true);
  setCurrentItem(last);
  scrollToItem(last);
}

void CExplorerTreeCtrl::UpdateChildren(uint32_t a, QTreeWidgetItem* item) {
  if (item == nullptr || reader_.Store() == nullptr) return;
  StoreReader::Hold hold(reader_);
  UpdateChildrenHeld(a, item);
}

void CExplorerTreeCtrl::UpdateChildrenHeld(uint32_t a, QTreeWidgetItem* item) {
  FoundFileStore& store = *reader_.Store();
  const uint32_t id = ItemId(item);
  // An unfilled item is left empty: its expander may be switched on here, but never off.
  if (!IsFilled(item)) {
    // Its children are made from the store when it is first expanded; only the expander may change.
    if (HasVisibleSubdirs(store, a, id)) item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    return;
  }
  std::vector<uint32_t> present;
  present.reserve(static_cast<size_t>(item->childCount()));
  for (int i = 0; i < item->childCount(); ++i) {
    QTreeWidgetItem* child = item->child(i);
    std::u16string caption;
    // A caption is replaced only when the store gives a different one; when formatting fails the
    // old text stays.
    if (FormatNodeCaption(store, a, ItemId(child), caption) && TreeToQ(caption) != child->text(0)) child->setText(0, TreeToQ(caption));
    UpdateChildrenHeld(a, child);
    present.push_back(ItemId(child));
  }
  std::vector<uint32_t> ids;
  FetchSubfolders(a, id, ids);
  // Only ids that have no item yet are added, after the existing children; children already shown
  // are never removed here.
  for (uint32_t child : IdsNotShown(present, ids)) AddFolderItem(item, a, child);
}

void CExplorerTreeCtrl::UpdateCheckImages(QTreeWidgetItem* item, uint32_t a) {
  if (item == nullptr || reader_.Store() == nullptr) return;
  StoreReader::Hold hold(reader_);
  UpdateCheckImagesHeld(item, a);
}

void CExplorerTreeCtrl::UpdateCheckImagesHeld(QTreeWidgetItem* item, uint32_t a) {
  // Recurses only through filled items, which are the only ones with children to update.
  if (!IsFilled(item)) return;
  for (int i = 0; i < item->childCount(); ++i) {
    QTreeWidgetItem* child = item->child(i);
    uint32_t state = 0;
    GetCheckState(*reader_.Store(), a, ItemId(child), state);
    SetState(child, state);
    UpdateCheckImagesHeld(child, a);
  }
}

void CExplorerTreeCtrl::UpdateRootCheckImage(uint32_t a, QTreeWidgetItem* top) {
  FoundFileStore* store = reader_.Store();
  if (top == nullptr || store == nullptr) return;
  StoreReader::Hold hold(reader_);
  // The root's image is derived from the direct children of the root id, not from the whole
  // subtree.
  std::vector<uint32_t> children;
  if (IsViewAddress(a))
    GetViewChildren(*store, a, kRootId, children, false);
  else
    GetRecordChildren(*store, a, kRootId, children, false);
  bool anyChecked = false, anyUnchecked = false, anyPartial = false;
  for (uint32_t child : children) {
    uint32_t state = 0;
    // Children whose state cannot be read do not count toward the result.
    if (!GetCheckState(*store, a, child, state)) continue;
    anyChecked |= state == kCheckFull;
    anyUnchecked |= state == kCheckNone;
    anyPartial |= state == kCheckPartial;
  }
  // Any partial child, or a mix of full and unchecked children, gives partial; full children alone
  // give full; anything else, including no readable children, gives none. For example {full, none}
  // gives partial and {full, full} gives full.
  const uint32_t state = anyPartial || (anyChecked && anyUnchecked) ? kCheckPartial : anyChecked ? kCheckFull : kCheckNone;
  SetState(top, state);
}

// ---- Store messages ----------------------------------------------------------------------------

void CExplorerTreeCtrl::Redraw(bool on) { setUpdatesEnabled(on); }

// A running timer is not restarted, so a steady stream of messages is still processed every
// kUpdateDelayMs rather than being postponed indefinitely.
void CExplorerTreeCtrl::ScheduleUpdate() {
  // Carved files arrive one message each: the sender only marks the tree, a batch follows.
  if (!updateTimer_.isActive()) updateTimer_.start();
}

void CExplorerTreeCtrl::RefreshTopCaption(QTreeWidgetItem* top, uint32_t a) {
  std::u16string caption;
  {
    StoreReader::Hold hold(reader_);
    // When formatting fails the caption is left as it was.
    if (!FormatVolumeRowCaption(*reader_.Store(), a, caption)) return;
  }
  // Set only when it differs, so an unchanged caption costs no repaint.
  if (top->text(0) != TreeToQ(caption)) top->setText(0, TreeToQ(caption));
}

void CExplorerTreeCtrl::RunPendingUpdate() {
  FoundFileStore* store = reader_.Store();
  // Pending marks are dropped when there is nothing to update.
  if (store == nullptr || topLevelItemCount() == 0) {
    carvedPending_ = viewPending_ = false;
    return;
  }
  // Painting is held off while items are added and renamed, then resumed once.
  Redraw(false);
  if (carvedPending_ && viewMode_ == kViewModeFolders) {
    // The first top-level item is updated as the carved volume's item.
    QTreeWidgetItem* first = topLevelItem(0);
    UpdateChildren(kCarvedVolumeIndex, first);
    if (QTreeWidgetItem* carved = TopItemOf(kCarvedVolumeIndex)) carved->setExpanded(true);
    RefreshTopCaption(first, kCarvedVolumeIndex);
  }
  if (viewPending_ && viewMode_ >= 0) {
    // In a view mode the tree has a single top-level item, the root of the view.
    QTreeWidgetItem* first = topLevelItem(0);
    RefreshTopCaption(first, viewAddress_);
    UpdateChildren(viewAddress_, first);
  }
  carvedPending_ = viewPending_ = false;
  Redraw(true);
  emit ChildrenUpdated();
}

int64_t CExplorerTreeCtrl::OnStoreMessage(uint32_t msg, uint64_t wParam, int64_t lParam) {
  FoundFileStore* store = reader_.Store();
  if (store == nullptr) return 0;
  // wParam carries the address and lParam the id, each truncated to 32 bits.
  const uint32_t a = static_cast<uint32_t>(wParam);
  const uint32_t id = static_cast<uint32_t>(lParam);
  switch (msg) {
    case WM_STORE_SHOW_FOLDER: {
      // In volume modes, view addresses are ignored, as are messages sent while the store's view
      // mode differs from the tree's; in a view mode only the tree's own view address is followed.
      if (viewMode_ < 0) {
        if (IsViewAddress(a) || reader_.StoreViewMode() != viewMode_) return 1;
      } else if (a != viewAddress_) {
        return 1;
      }
      ExpandPathTo(id, a);
      return 1;
    }
    case WM_STORE_CHECK_CHANGED:
      // Only the tree of the changed address is refreshed, first its folders and then its root.
      if (QTreeWidgetItem* top = TopItemOf(a)) {
        UpdateCheckImages(top, a);
        UpdateRootCheckImage(a, top);
      }
      return 1;
    case WM_STORE_RELOAD: {
      clear();
      if (viewMode_ < 0) {
        uint32_t count;
        {
          StoreReader::Hold hold(reader_);
          count = store->volumeCount;
        }
        for (uint32_t v = kCarvedVolumeIndex; v < count; ++v) AddRootItem(v);
        // With no volumes the address falls back to 4096, the same value it starts with.
        viewAddress_ = count > 0 ? count - 1 : 4096;
      } else {
        viewAddress_ = kViewAddressBit | static_cast<uint32_t>(viewMode_);
        AddRootItem(viewAddress_);
      }
      // Expanding each root fills it through itemExpanded.
      for (int i = 0; i < topLevelItemCount(); ++i) topLevelItem(i)->setExpanded(true);
      return 1;
    }
    case WM_STORE_VIEW_CHANGED:
      // Here wParam carries a view mode, and only the tree's own mode is handled.
      if (static_cast<int32_t>(wParam) != viewMode_) return 1;
      // A view tree handles this exactly like a check change of its view address.
      if (viewMode_ >= 0) return OnStoreMessage(WM_STORE_CHECK_CHANGED, viewAddress_, 0);
      for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* top = topLevelItem(i);
        const uint32_t address = GetItemAddress(top);
        if (address == kNoAddress || IsViewAddress(address)) continue;
        UpdateCheckImages(top, address);
        UpdateRootCheckImage(address, top);
      }
      return 1;
    case WM_STORE_FILTER_APPLIED: {
      if (viewMode_ != kViewModeFilter) return 1;
      std::vector<uint32_t> matching;
      {
        StoreReader::Hold hold(reader_);
        ListFilterMatchingVolumes(*store, matching);
      }
      // When nothing matches, the tree keeps what it showed before.
      if (matching.empty()) return 1;
      clear();
      for (uint32_t v : matching) AddRootItem(v);
      viewAddress_ = matching.back();
      if (QTreeWidgetItem* top = TopItemOf(viewAddress_)) top->setExpanded(true);
      return 1;
    }
    case WM_STORE_VOLUME_ADDED: {
      if (viewMode_ == kViewModeFilter) return 1;
      Redraw(false);
      if (viewMode_ == kViewModeFolders) {
        // Taken before the root is added, so that only the first volume selects itself.
        const bool wasEmpty = topLevelItemCount() == 0;
        AddRootItem(a);
        viewAddress_ = a;
        if (QTreeWidgetItem* top = TopItemOf(a)) top->setExpanded(true);
        Redraw(true);
        // The first volume is shown in the list at once.
        if (wasEmpty && TopItemOf(a) != nullptr) SelectDirectoryNotify(*store, a, kRootId);
        return 1;
      }
      // An existing view tree is refreshed in the next batch; otherwise the view root is created
      // here.
      if (topLevelItemCount() > 0) {
        viewPending_ = true;
        ScheduleUpdate();
      } else {
        viewAddress_ = kViewAddressBit | static_cast<uint32_t>(viewMode_);
        AddRootItem(viewAddress_);
        if (QTreeWidgetItem* top = TopItemOf(viewAddress_)) {
          top->setExpanded(true);
          // Making the root current sends WM_STORE_SHOW_FOLDER through OnCurrentChanged.
          setCurrentItem(top);
        }
      }
      Redraw(true);
      return 1;
    }
    case WM_STORE_CARVED_ADDED:
      if (viewMode_ == kViewModeFolders && topLevelItemCount() > 0) {
        carvedPending_ = true;
        ScheduleUpdate();
      }
      return 1;
    case WM_STORE_RENAMED: {
      bool complete = false;
      // Walked without expanding, so only folders whose items were already made are renamed.
      QTreeWidgetItem* item = WalkPath(a, id, false, &complete);
      // Top-level items are not renamed, because their captions come from FormatVolumeRowCaption.
      if (!complete || item == nullptr || item->parent() == nullptr) return 1;
      StoreReader::Hold hold(reader_);
      if (const FileRecord* record = ResolveNode(*store, a, id)) item->setText(0, TreeToQ(RecordName(*record)));
      return 1;
    }
    default:
      return 0;
  }
}

// ---- Selection, mouse, commands ----------------------------------------------------------------

void CExplorerTreeCtrl::OnCurrentChanged(QTreeWidgetItem* current) {
  FoundFileStore* store = reader_.Store();
  if (current == nullptr || store == nullptr) return;
  const uint32_t a = GetItemAddress(current);
  if (a == kNoAddress) return;
  bool valid;
  {
    StoreReader::Hold hold(reader_);
    // A view address is valid when its low 16 bits are below kViewCount, a volume when its index
    // is below volumeCount; for example volume 3 with volumeCount 3 sends nothing.
    valid = IsViewAddress(a) ? (a & 0xFFFF) < kViewCount : a < store->volumeCount;
  }
  if (valid) NotifyStoreListeners(*store, reader_.Target(), WM_STORE_SHOW_FOLDER, a, ItemId(current));
}

void CExplorerTreeCtrl::mousePressEvent(QMouseEvent* event) {
  const QPoint point = event->position().toPoint();
  QTreeWidgetItem* item = itemAt(point);
  if (event->button() == Qt::LeftButton && item != nullptr && StateImageRect(item).contains(point)) {
    const uint32_t a = GetItemAddress(item);
    if (a != kNoAddress && reader_.Store() != nullptr) {
      // The folder and its subtree change in the store; every view (this tree too) follows.
      SetCheckStateAndPropagate(*reader_.Store(), 0, a, ItemId(item));
      // The click is consumed, so the base class neither selects nor expands; the item is made
      // current here instead, and the new check images arrive through WM_STORE_CHECK_CHANGED.
      setCurrentItem(item);
    }
    // A click on a check image of an item without an address is consumed as well.
    event->accept();
    return;
  }
  QTreeWidget::mousePressEvent(event);
}

void CExplorerTreeCtrl::focusInEvent(QFocusEvent* event) {
  // Focus alone selects nothing: an item view would make its first item current, and the other
  // views would leave the folder they show for the first volume.
  if (currentItem() == nullptr) {
    // Skips the item view's handler, which would make the first item current, and repaints the
    // viewport so the focus change shows.
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
    return;
  }
  QTreeWidget::focusInEvent(event);
}

QMenu* CExplorerTreeCtrl::BuildContextMenu() {
  auto* menu = new QMenu(this);
  // The menu deletes itself once it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const auto run = [this](int command) { OnCommand(command); };
  AddMenuCommand(*menu, kCmdRecover, u"Recover", 351, run);
  AddMenuCommand(*menu, kCmdRename, u"Rename", 355, run);
  return menu;
}

void CExplorerTreeCtrl::contextMenuEvent(QContextMenuEvent* event) {
  QTreeWidgetItem* item = itemAt(event->pos());  // viewport coordinates
  const uint32_t a = GetItemAddress(item);
  // Clicks on empty space, or on an item without an address, open no menu.
  if (item == nullptr || a == kNoAddress) return;
  // Recorded before the menu opens, because OnCommand reads the target when a command is chosen.
  SetRightClicked(a, ItemId(item));
  BuildContextMenu()->popup(event->globalPos());
}

void CExplorerTreeCtrl::OnCommand(int command) {
  FoundFileStore* store = reader_.Store();
  if (store == nullptr || rightClickedAddress_ == kNoAddress) return;
  bool present;
  std::u16string name;
  {
    // The hold ends before the commands run, so only the existence and name read here are used.
    StoreReader::Hold hold(reader_);
    const FileRecord* record = ResolveNode(*store, rightClickedAddress_, rightClickedId_);
    present = record != nullptr;
    if (record != nullptr) name = RecordName(*record);
  }
  if (command == kCmdRecover) {
    // Recover runs whether or not the record resolves, and is told which case applies.
    RecoverCommand(*store, rightClickedAddress_, rightClickedId_, present, this);
  } else if (command == kCmdRename) {
    // Rename needs a resolved record; otherwise only a failure message is shown.
    if (present)
      RenameCommand(*store, rightClickedAddress_, rightClickedId_, name, this);
    else
      ShowViewMessage(u"RenameFailed");
  }
}
