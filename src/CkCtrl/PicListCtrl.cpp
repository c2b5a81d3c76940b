/*
 * Shows a folder's records as a wrapping grid of uniform cells. The model holds only record ids,
 * and PicCellDelegate sends each cell's painting to DrawIconItem. That method resolves the record
 * under a try-lock, caches what it read, and asks for a thumbnail. Store messages arrive through
 * the bridge and HiddenPaneMessages into HandleStoreMessage. From there they reload, append after
 * a short delay or repaint single cells. Large folders are sorted on worker threads whose results
 * are dropped once loadGeneration_ moves on. InitImageList must bind the store before any messages
 * are handled, and the destructor joins every worker.
 */
#include "CkCtrl/PicListCtrl.h"

#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <mutex>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Trace.h"
#include "CkCtrl/ViewHooks.h"
#include "FoundFiles/FileFilter.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"
#include "Recover/PreviewQueue.h"
#include "Skin/DrawPic.h"
#include "Skin/SysIcon.h"

namespace {

constexpr uint32_t kCellLineRef = 0xC0C0C0;
constexpr uint32_t kListBorderRef = 0xCFCCCA;
constexpr int kBusyRetryMs = 50;
constexpr int kAppendDelayMs = 100;
// Cells remembered for paints while the store is busy, and decoded thumbnails kept.
constexpr size_t kMaxRememberedCells = 4096;
constexpr size_t kMaxDecodedThumbnails = 512;

// Built from pointer and length, so the view needs no terminating null.
QString PicToQ(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// --- Model ------------------------------------------------------------------------------------------

int PicListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: a valid parent has no rows.
  return parent.isValid() ? 0 : static_cast<int>(ids_.size());
}

QVariant PicListModel::data(const QModelIndex& index, int role) const {
  // Only the user role answers, with the record id. The delegate draws everything from the list,
  // so the other roles stay empty.
  if (role != Qt::UserRole || !index.isValid() || static_cast<size_t>(index.row()) >= ids_.size()) return {};
  return QVariant::fromValue(ids_[static_cast<size_t>(index.row())]);
}

void PicListModel::Reset(std::vector<uint32_t> ids) {
  // A reset around the swap makes views drop every index and the selection, which would otherwise
  // point at rows of the old folder.
  beginResetModel();
  ids_ = std::move(ids);
  endResetModel();
}

void PicListModel::Append(const std::vector<uint32_t>& more) {
  // An empty append returns early, since an insert range whose last row is before its first is not
  // valid.
  if (more.empty()) return;
  const int first = static_cast<int>(ids_.size());
  // With 10 rows shown and 3 more, the new rows are 10..12.
  beginInsertRows(QModelIndex(), first, first + static_cast<int>(more.size()) - 1);
  ids_.insert(ids_.end(), more.begin(), more.end());
  endInsertRows();
}

PicCellDelegate::PicCellDelegate(CPicListCtrl* list) : QStyledItemDelegate(list), list_(list) {}

void PicCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The option's state (selection, focus) is not used; only the rect and the row reach
  // DrawIconItem.
  list_->DrawIconItem(*painter, option.rect, index.row());
}

// --- The list ---------------------------------------------------------------------------------------

CPicListCtrl::CPicListCtrl(QWidget* parent) : QListView(parent), model_(new PicListModel(this)) {
  // The model is a child of the list, so it lives exactly as long as the view that uses it.
  setModel(model_);
  setItemDelegate(new PicCellDelegate(this));
  // Rows of uniform cells that wrap at the right edge: the layout of the list mode stays linear
  // in the number of items.
  setViewMode(QListView::ListMode);
  setFlow(QListView::LeftToRight);
  setWrapping(true);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(true);
  setSpacing(0);
  setMovement(QListView::Static);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // With a scroll bar shown only as needed, the wrapping layout keeps its width free in any case;
  // always shown, the rows fill the client area (four cells in 504 px).
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  setViewportMargins(1, 1, 1, 1);  // the border is drawn in event()
  QPalette p = palette();
  p.setColor(QPalette::Base, Qt::white);
  setPalette(p);

  retryTimer_.setSingleShot(true);
  // One 50 ms single-shot repaint covers all the cells that found the store busy in a paint.
  retryTimer_.setInterval(kBusyRetryMs);
  connect(&retryTimer_, &QTimer::timeout, viewport(), qOverload<>(&QWidget::update));
  appendTimer_.setSingleShot(true);
  // AppendNewItems runs once per timer shot, after the delay ScheduleAppend or a busy store set.
  connect(&appendTimer_, &QTimer::timeout, this, &CPicListCtrl::AppendNewItems);
}

CPicListCtrl::~CPicListCtrl() {
  // Waits for every sort worker, running ones included, before the members they post back to are
  // destroyed.
  JoinFinishedSorts(true);
  // Unregisters only from the bridge it registered with, and only while that bridge is still
  // current.
  if (target_ && bridge_ && CurrentUiBridge() == bridge_) bridge_->UnregisterTarget(target_);
}

void CPicListCtrl::InitImageList(FoundFileStore* store) {
  store_ = store;
  const unsigned checkIds[3] = {172, 173, 237};
  // One image per check state; DrawIconItem picks the image by state, with states above 2 using
  // the last.
  for (int k = 0; k < 3; ++k) checkImages_[k].LoadFromResource(checkIds[k]);
  bridge_ = CurrentUiBridge();
  // Registers only once. Messages reach HandleStoreMessage through waiting_, which holds them
  // while the list is out of sight.
  if (store_ && bridge_ && !target_) {
    waiting_ = new HiddenPaneMessages(this, [this](uint32_t msg, uint64_t w, int64_t l) { return HandleStoreMessage(msg, w, l); });
    target_ = bridge_->RegisterTarget([waiting = waiting_](uint32_t msg, uint64_t w, int64_t l) { return waiting->Deliver(msg, w, l); });
    AddStoreListener(*store_, target_);
  }
}

void CPicListCtrl::ShowFolder(uint32_t address, uint32_t id) {
  shownAddress_ = address;
  shownFolderId_ = id;
  LoadItems();
}

int CPicListCtrl::VisibleCountFor(QSize client) {
  // Integer division throughout: a 504 x 600 viewport gives (600/170 + 2) x (504/126) = (3 + 2) x
  // 4 = 20 cells.
  return (client.height() / kPicCellHeight + 2) * (client.width() / kPicCellWidth);
}

// A 20 x 20 box 2 px in from the cell's left and 123 px down, at the start of the label strip.
QRect CPicListCtrl::CheckHitRect(const QRect& cell) { return QRect(cell.x() + 2, cell.y() + 123, 20, 20); }

void CPicListCtrl::LoadItems() {
  std::vector<uint32_t> ids;
  if (store_) {
    StoreReadLock lock(store_->StoreLock);
    // View addresses read view-tree children, other addresses read record children; both run under
    // the read lock.
    if (IsViewAddress(shownAddress_)) GetViewChildren(*store_, shownAddress_, shownFolderId_, ids, false);
    else GetRecordChildren(*store_, shownAddress_, shownFolderId_, ids, false);
    // Below 10,000 ids the name sort runs here, still under the lock; 9,999 ids sort inline and
    // 10,000 go to a worker.
    if (ids.size() < kInlineSortLimit) SortFileList(ids, *store_, shownAddress_, kSortByName, true);
  }
  // The generation changes before StartSort, so the worker carries this load's number and earlier
  // sorts become stale.
  ++loadGeneration_;
  appendTimer_.stop();
  // Cached facts and thumbnails are keyed by id, and the ids now belong to another folder.
  facts_.clear();
  thumbnails_.clear();
  firstVisible_ = 0;
  // A sort by name of a million names takes seconds: never on the window's thread.
  if (ids.size() >= kInlineSortLimit) StartSort(ids);
  model_->Reset(std::move(ids));
  scrollToTop();
}

void CPicListCtrl::DeleteAllItems() {
  // The same reset as LoadItems without reading the store; a sort still running is dropped when it
  // returns.
  ++loadGeneration_;
  appendTimer_.stop();
  facts_.clear();
  thumbnails_.clear();
  firstVisible_ = 0;
  model_->Reset({});
}

void CPicListCtrl::StartSort(std::vector<uint32_t> ids) {
  // Finished workers are joined first so sorts_ stays short over many loads.
  JoinFinishedSorts(false);
  FoundFileStore* store = store_;
  const uint32_t address = shownAddress_;
  const uint64_t generation = loadGeneration_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The list joins its workers before it is destroyed, so the queued call always has its receiver.
  std::thread worker([this, store, address, generation, done, ids = std::move(ids)]() mutable {
    const bool ok = SortFileListShared(ids, *store, address, kSortByName, true);
    // The result is queued to the list's thread, so ApplySort and the model change run on the UI
    // thread.
    QMetaObject::invokeMethod(
        this, [this, generation, ok, ids = std::move(ids)]() mutable { ApplySort(generation, ok, std::move(ids)); },
        Qt::QueuedConnection);
    // Set only after the result is posted, so a join on a done worker returns at once.
    done->store(true);
  });
  sorts_.push_back({std::move(worker), std::move(done)});
}

void CPicListCtrl::ApplySort(uint64_t generation, bool ok, std::vector<uint32_t> sorted) {
  JoinFinishedSorts(false);
  const std::vector<uint32_t>& shown = model_->Ids();
  // A newer load, a failed sort or a model reset to fewer rows all make the sorted ids useless.
  if (generation != loadGeneration_ || !ok || sorted.size() > shown.size()) return;
  // Rows appended while the sort ran stay after the sorted ones, in their order.
  sorted.insert(sorted.end(), shown.begin() + static_cast<std::ptrdiff_t>(sorted.size()), shown.end());
  model_->Reset(std::move(sorted));
  scrollToTop();
}

void CPicListCtrl::JoinFinishedSorts(bool all) {
  for (auto it = sorts_.begin(); it != sorts_.end();) {
    // With all false, only workers that set their flag are joined, so the UI thread never waits on
    // a running sort.
    if (all || it->done->load()) {
      it->thread.join();
      it = sorts_.erase(it);
    } else {
      ++it;
    }
  }
}

void CPicListCtrl::ScheduleAppend() {
  // One append for a burst of messages: the sender is not held while the list fetches children.
  if (!appendTimer_.isActive()) appendTimer_.start(kAppendDelayMs);
}

void CPicListCtrl::AppendNewItems() {
  if (!store_) return;
  std::vector<uint32_t> children;
  {
    // A try-lock keeps the UI thread from waiting on a writer; when the lock is busy, the append
    // is retried in 50 ms.
    std::shared_lock<std::shared_mutex> lock(store_->StoreLock, std::try_to_lock);
    if (!lock.owns_lock()) {
      appendTimer_.start(kBusyRetryMs);
      return;
    }
    if (IsViewAddress(shownAddress_)) GetViewChildren(*store_, shownAddress_, shownFolderId_, children, false);
    else GetRecordChildren(*store_, shownAddress_, shownFolderId_, children, false);
  }
  const std::vector<uint32_t>& shown = model_->Ids();
  // The append is skipped when the store lists no more children than are shown.
  if (children.size() <= shown.size()) return;
  // The shown ids as a bitmap: one pass over each list, however long they are.
  uint32_t highest = 0;
  for (uint32_t id : shown) highest = std::max(highest, id);
  // Sized by the highest shown id: ids above it are new without a lookup.
  std::vector<bool> isShown(static_cast<size_t>(highest) + 1, false);
  for (uint32_t id : shown) isShown[id] = true;
  std::vector<uint32_t> fresh;
  for (uint32_t id : children)
    if (id > highest || !isShown[id]) fresh.push_back(id);
  model_->Append(fresh);
}

int64_t CPicListCtrl::HandleStoreMessage(uint32_t msg, uint64_t wParam, int64_t lParam) {
  // Answers 1 for a handled message and 0 for others or when no store is bound.
  if (!store_) return 0;
  const uint32_t a = static_cast<uint32_t>(wParam);
  const uint32_t n = static_cast<uint32_t>(lParam);
  switch (msg) {
    case WM_STORE_SHOW_FOLDER:
      // The folder and filter lists follow a non-view address to a different folder, and only
      // while the store's view mode matches this list's.
      if (viewMode_ < 0) {
        if (!IsViewAddress(a) && (a != shownAddress_ || n != shownFolderId_) && viewMode_ == store_->viewMode)
          ShowFolder(a, n);
      } else {
        // A view-tree list always points at its own view node, and follows only messages for that
        // node.
        shownAddress_ = kViewAddressBit + static_cast<uint32_t>(viewMode_);
        if (a == shownAddress_ && n != shownFolderId_) ShowFolder(a, n);
      }
      break;
    case WM_STORE_CHECK_CHANGED:
      if (a == shownAddress_) {
        // All cached facts are dropped, so the next paint rereads every cell's check state.
        facts_.clear();
        viewport()->update();
      }
      break;
    case WM_STORE_RELOAD:
      // A view-tree list returns to the root of its own node, and the other lists to the root of
      // address a.
      ShowFolder(viewMode_ >= 0 ? kViewAddressBit + static_cast<uint32_t>(viewMode_) : a, kRootFolderId);
      break;
    case WM_STORE_VIEW_CHANGED:
      // wParam is read as a signed view mode and compared with this list's.
      if (static_cast<int32_t>(wParam) == viewMode_) viewport()->update();
      break;
    case WM_STORE_FILTER_APPLIED:
      if (viewMode_ == kViewModeFilter) ShowFolder(a, kRootFolderId);
      break;
    case WM_STORE_VOLUME_ADDED:
      if (viewMode_ >= 0) ScheduleAppend();
      break;
    case WM_STORE_CARVED_ADDED:
      // Carved files are appended only to the folder list showing the carved volume.
      if (viewMode_ == kViewModeFolders && shownAddress_ == kCarvedVolumeIndex) ScheduleAppend();
      break;
    case WM_STORE_RENAMED:
      facts_.clear();
      viewport()->update();
      break;
    case WM_STORE_PREVIEW_READY: {
      // Only a thumbnail of this store, of the shown folder, in a cell on screen is drawn again.
      if (!IsCurrentPreviewReady(*store_, lParam) || a != shownAddress_) break;
      const uint32_t id = PreviewReadyRecordId(lParam);
      const std::vector<uint32_t>& ids = model_->Ids();
      // Only rows from the first visible one through the visible count are searched, which are the
      // cells likely on screen.
      const size_t first = static_cast<size_t>(std::max(firstVisible_, 0));
      const size_t end = std::min(ids.size(), first + static_cast<size_t>(std::max(visibleCount_, 0)));
      for (size_t row = first; row < end; ++row) {
        if (ids[row] != id) continue;
        // The cached facts are dropped, so the repaint rereads the record's preview status.
        facts_.erase(id);
        viewport()->update(visualRect(model_->index(static_cast<int>(row))));
        ++previewRedraws_;
      }
      break;
    }
    default:
      return 0;
  }
  return 1;
}

// --- Drawing ----------------------------------------------------------------------------------------

bool CPicListCtrl::ReadCell(uint32_t id, CellFacts& facts) {
  // True with present false means no store or no record, and the cell stays blank. False means
  // only that the lock was busy.
  facts = CellFacts{};
  if (!store_) return true;
  std::shared_lock<std::shared_mutex> lock(store_->StoreLock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const FileRecord* r = ResolveNode(*store_, shownAddress_, id);
  if (!r) return true;
  facts.present = true;
  facts.name = RecordName(*r);
  facts.kind = GetRecordKind(*r);
  facts.checkState = GetRecordCheckState(*r);
  facts.filesBelow = ShownFilesBelow(*store_, *r);
  facts.previewStatus = GetPreviewStatus(*r);
  return true;
}

void CPicListCtrl::RetryPaintLater() {
  if (!retryTimer_.isActive()) retryTimer_.start();
}

void CPicListCtrl::DrawThumbnail(QPainter& painter, const QRect& frame, uint32_t id, const SharedPacket& packet) {
  // A text packet is drawn word-wrapped inside the frame, inset by 2 px.
  if (packet->Kind() == kPacketText) {
    painter.setPen(Qt::black);
    DrawSkinText(painter, textLog_, viewport(), frame.adjusted(2, 2, -2, -2), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                 PicToQ(packet->Text()), TextCut::kData);
    return;
  }
  if (packet->Kind() != kPacketThumbnail) return;
  if (!packet->Data() || packet->DataLength() == 0) {
    TraceSourceLine(u"DrawIconItem Pointer error ********************************", u"PicListCtrl.cpp", __LINE__);
    return;
  }
  auto it = thumbnails_.find(id);
  // The decode is cached per id and redone when the store hands a different packet for that id.
  if (it == thumbnails_.end() || it->second.packet != packet) {
    // At 512 decoded images the cache is emptied at once rather than trimmed.
    if (thumbnails_.size() >= kMaxDecodedThumbnails) thumbnails_.clear();
    DecodedThumbnail decoded{packet, QImage()};
    DecodeThumbnailJpeg(packet->Data(), packet->DataLength(), decoded.image);
    it = thumbnails_.insert_or_assign(id, std::move(decoded)).first;
  }
  const QImage& image = it->second.image;
  if (image.isNull()) return;
  // A 100 x 80 image in the 120 px frame lands at (x + 10, y + 20); larger images get negative
  // offsets and are clipped to the frame.
  const QPoint at(frame.x() + (frame.width() - image.width()) / 2, frame.y() + (frame.height() - image.height()) / 2);
  painter.save();
  painter.setClipRect(frame);
  painter.drawImage(at, image);
  painter.restore();
}

void CPicListCtrl::DrawIconItem(QPainter& painter, const QRect& cell, int row) {
  const int x = cell.x(), y = cell.y(), bottom = cell.y() + cell.height();
  // The row whose cell starts within 10 px of the viewport's top-left becomes the first visible
  // one, used by the preview-ready scan.
  if (cell.left() <= 10 && cell.top() <= 10 && bottom > 0) firstVisible_ = row;
  const std::vector<uint32_t>& ids = model_->Ids();
  if (row < 0 || static_cast<size_t>(row) >= ids.size()) return;
  const uint32_t id = ids[static_cast<size_t>(row)];

  CellFacts facts;
  const bool fresh = ReadCell(id, facts);
  if (fresh) {
    // At 4096 remembered cells the map is emptied before the new entry is stored.
    if (facts_.size() >= kMaxRememberedCells) facts_.clear();
    facts_[id] = facts;
  } else {
    // A worker holds the store: what was read before, else a blank cell, and another try soon.
    RetryPaintLater();
    const auto it = facts_.find(id);
    if (it == facts_.end()) return;
    facts = it->second;
  }
  if (!facts.present) return;

  painter.save();
  painter.setPen(ColorFromRef(kCellLineRef));
  painter.setBrush(Qt::white);
  // A 119 px picture square, then the label box from there down to one pixel above the cell's
  // bottom.
  painter.drawRect(x + 3, y, 119, 119);
  painter.drawRect(x + 3, y + 119, 119, std::max(0, bottom - (y + 119) - 1));
  painter.setBrush(Qt::NoBrush);
  const QRect frame(x + 3, y, 120, 120);
  const bool folder = facts.kind == kKindDeletedFolder || facts.kind == kKindExistingFolder;

  bool drawn = false;
  // Asking for a thumbnail writes the record's status under the exclusive lock, which waits for
  // every reader (a sort of a large folder reads for seconds): ask only while nobody holds it.
  bool ask = store_ && fresh && (facts.previewStatus == kPreviewNone || facts.previewStatus == kPreviewReady);
  if (ask && facts.previewStatus == kPreviewNone) {
    // The lock is released at once: the probe only tests that no one holds it now, and otherwise
    // this paint skips the request and retries.
    if (store_->StoreLock.try_lock()) {
      store_->StoreLock.unlock();
    } else {
      ask = false;
      RetryPaintLater();
    }
  }
  if (ask) {
    // Without a service set by SetPreviewService, the application's service makes the thumbnails.
    PreviewService& service = previewService_ ? *previewService_ : ThePreviewService();
    SharedPacket packet;
    if (RequestThumbnail(service, *store_, shownAddress_, id, packet) && packet) {
      DrawThumbnail(painter, frame, id, packet);
      drawn = true;
    }
  }
  // No thumbnail (busy, not asked, or not yet made) draws the system icon, by name for files.
  if (!drawn) {
    if (folder) SysIcon().DrawFolderIcon(frame, painter);
    else SysIcon().DrawFileIcon(frame, painter, PicToQ(facts.name));
  }

  const CBitmapDC& check = checkImages_[std::min<uint32_t>(facts.checkState, 2)];
  if (!check.IsEmpty()) painter.drawImage(QPoint(x + 7, y + 124), check.Image(), QRect(0, 0, 16, 16));

  // A folder's label adds its shown file count in parentheses after two spaces.
  const std::u16string label =
      folder ? FormatText(u"%s  (%s)", {facts.name, FormatFileCount(facts.filesBelow)}) : facts.name;
  const QRect labelRect(x + 25, y + 119, 98, 25);
  painter.setFont(font());
  painter.setPen(Qt::black);
  DrawSkinText(painter, textLog_, viewport(), labelRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, PicToQ(label),
               TextCut::kData);
  painter.restore();
}

void CPicListCtrl::paintEvent(QPaintEvent* event) {
  // Begins the text log for this paint's rect before the base class paints the cells through the
  // delegate.
  textLog_.BeginPaint(viewport(), event->rect());
  QListView::paintEvent(event);
}

// --- Input ------------------------------------------------------------------------------------------

void CPicListCtrl::mousePressEvent(QMouseEvent* event) {
  // A hit on the check box toggles and propagates the check through the store. The press still
  // goes to the base class, so it also selects.
  if (event->button() == Qt::LeftButton && store_) {
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    if (index.isValid() && static_cast<size_t>(index.row()) < model_->Ids().size()) {
      const QRect cell = visualRect(index);
      if (CheckHitRect(cell).contains(pos)) {
        const uint32_t id = model_->Ids()[static_cast<size_t>(index.row())];
        SetCheckStateAndPropagate(*store_, target_, shownAddress_, id);
        // The cached facts would still show the old check state.
        facts_.erase(id);
        viewport()->update(cell);
      }
    }
  }
  QListView::mousePressEvent(event);
}

void CPicListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  // The base handler runs first, so the selection reflects this click before it is read.
  QListView::mouseDoubleClickEvent(event);
  if (!store_ || event->button() != Qt::LeftButton) return;
  QModelIndexList selected = selectionModel()->selectedIndexes();
  if (selected.isEmpty()) return;
  // With several rows selected, the lowest row is opened.
  const auto first = std::min_element(selected.begin(), selected.end(),
                                      [](const QModelIndex& l, const QModelIndex& r) { return l.row() < r.row(); });
  if (static_cast<size_t>(first->row()) >= model_->Ids().size()) return;
  const uint32_t id = model_->Ids()[static_cast<size_t>(first->row())];
  bool folder = false;
  {
    StoreReadLock lock(store_->StoreLock);
    const FileRecord* r = ResolveNode(*store_, shownAddress_, id);
    if (!r) return;
    // Only the folder flag is taken under the lock; the notify and the preview hook run after it
    // is released.
    folder = IsFolderRecord(*r);
  }
  const uint32_t address = shownAddress_;
  if (folder) SelectDirectoryNotify(*store_, address, id);
  else if (TheViewHooks().showFilePreview) TheViewHooks().showFilePreview(address, id);
}

std::unique_ptr<QMenu> CPicListCtrl::BuildContextMenu(QPoint pos) {
  const QModelIndex index = indexAt(pos);
  // Empty space records -1, which RunMenuCommand treats as no item clicked.
  rightClickedId_ = index.isValid() && static_cast<size_t>(index.row()) < model_->Ids().size()
                        ? static_cast<int32_t>(model_->Ids()[static_cast<size_t>(index.row())])
                        : -1;
  bool folder = false;
  if (store_ && rightClickedId_ >= 0) {
    StoreReadLock lock(store_->StoreLock);
    const FileRecord* r = ResolveNode(*store_, shownAddress_, static_cast<uint32_t>(rightClickedId_));
    folder = r && IsFolderRecord(*r);
  }
  auto menu = std::make_unique<QMenu>();  // owned by the caller alone
  auto add = [&](uint32_t command, const char16_t* key, unsigned bitmap) {
    QAction* action = menu->addAction(QIcon(QStringLiteral(":/res/%1.bmp").arg(bitmap)), PicToQ(GetLangText(key)));
    // The command id rides on the action's data and is read back after exec.
    action->setData(command);
  };
  add(kCmdPicShowDetail, u"ShowDetail", 352);
  add(kCmdPicRecover, u"Recover", 351);
  add(kCmdPicOpen, u"Open", 388);
  // Folders get no preview entry.
  if (!folder) add(kCmdPicPreview, u"Preview", 354);
  add(kCmdPicRename, u"Rename", 355);
  return menu;
}

void CPicListCtrl::contextMenuEvent(QContextMenuEvent* event) {
  std::unique_ptr<QMenu> menu = BuildContextMenu(event->pos());
  // exec blocks until the menu closes; the command runs afterwards, and the menu is deleted at the
  // end of scope.
  if (QAction* chosen = menu->exec(event->globalPos())) RunMenuCommand(chosen->data().toUInt());
}

void CPicListCtrl::RunMenuCommand(uint32_t command) {
  ViewHooks& hooks = TheViewHooks();
  const uint32_t address = shownAddress_;
  const int32_t id = rightClickedId_;
  bool resolves = false, folder = false;
  std::u16string name;
  if (store_ && id >= 0) {
    // The id is resolved again, as the record may have changed while the menu was open.
    StoreReadLock lock(store_->StoreLock);
    if (const FileRecord* r = ResolveNode(*store_, address, static_cast<uint32_t>(id))) {
      resolves = true;
      folder = IsFolderRecord(*r);
      name = RecordName(*r);
    }
  }
  // Used only on paths that checked id >= 0 or that the record resolves.
  const uint32_t n = static_cast<uint32_t>(id);
  switch (command) {
    case kCmdPicShowDetail:
      emit DetailViewRequested();
      break;
    case kCmdPicRecover:
      // Recover and open need a record that resolves; without one, a message tells the user to
      // right-click an item.
      if (!resolves) ShowViewMessage(u"RightClickToRecover");
      else if (hooks.saveCurrFile) hooks.saveCurrFile(*store_, address, n, this);
      break;
    case kCmdPicOpen:
      if (!resolves) ShowViewMessage(u"RightClickToOpen");
      else if (folder) SelectDirectoryNotify(*store_, address, n);
      else if (hooks.quickOpenFile) hooks.quickOpenFile(*store_, address, n, this);  // tells its own failure
      break;
    case kCmdPicPreview:
      // Preview needs only a valid id and an installed hook.
      if (id >= 0 && hooks.showFilePreview) hooks.showFilePreview(address, n);
      break;
    case kCmdPicRename: {
      if (id < 0) {
        ShowViewMessage(u"RightClickToRename");
        break;
      }
      if (store_) RenameCommand(*store_, address, n, name, this);
      break;
    }
    default:
      break;
  }
}

void CPicListCtrl::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  // Recomputed from the viewport, which excludes the 1 px margins and the scroll bar.
  visibleCount_ = VisibleCountFor(viewport()->size());
}

bool CPicListCtrl::event(QEvent* event) {
  // The base class paints first, so the border drawn after it stays on top.
  const bool handled = QListView::event(event);
  if (event->type() == QEvent::Paint) {
    // A one-pixel border around the list, outside the scrolled area.
    QPainter painter(this);
    painter.setPen(ColorFromRef(kListBorderRef));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
  return handled;
}
