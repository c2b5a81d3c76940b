/*
 * Shows one folder or view of the found-file store as a flat four-column list. rows_ holds record
 * ids only; a row's texts, check state and icon are resolved from the store when drawn and cached
 * in drawn_. Store messages pick the folder and trigger reloads, batched appends and repaints.
 * Sorting runs on worker threads over a copy of the ids and returns through a queued call, which a
 * generation counter can discard. Loads and commands block for the store's lock, while paints only
 * try for it and fall back to cached cells.
 */
#include "CkCtrl/ExplorerListCtrl.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <cstdio>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/TimeStamp.h"
#include "CkCtrl/ViewHooks.h"
#include "FoundFiles/FileFilter.h"
#include "FoundFiles/StoreQueries.h"
#include "Skin/SysIcon.h"

namespace {

constexpr int kColumnCount = 4;
// Pixel widths set in Init, in the order name, size, created, modified.
constexpr int kColumnWidths[kColumnCount] = {280, 100, 160, 160};
constexpr const char16_t* kColumnKeys[kColumnCount] = {u"Name", u"Size", u"CreateBigTime", u"FixBigTime"};
// Indexed by the clicked column, so its order must match kColumnKeys.
constexpr uint32_t kSortModes[kColumnCount] = {kSortByName, kSortBySize, kSortByCreated, kSortByModified};
// Cells kept for painting while the store is busy; more are dropped (they are visible rows only).
constexpr size_t kDrawnCellsKept = 4096;

// The explicit length means the view needs no terminator.
QString ListToQ(std::u16string_view s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }

QIcon ResourceIcon(unsigned id, const char* ext) {
  return QIcon(QPixmap(QStringLiteral(":/res/%1.%2").arg(id).arg(QLatin1String(ext))));
}

}  // namespace

// Sizes are shown in whole KB, padded to seven digits. Any size from 1 to 1023 bytes shows as 1
// KB; only 0 shows 0 KB.
std::u16string FormatListSizeText(uint64_t size) {
  if (size == 0) return u"      0 KB";
  if (size < 1024) return u"      1 KB";
  // Rounds up when the remainder is at least 500. For example, 1536 bytes gives 1 with remainder
  // 512, so 2 KB; 1524 bytes gives remainder 500, also 2 KB.
  const uint64_t kb = size / 1024 + (size % 1024 >= 500 ? 1 : 0);
  char text[32];
  std::snprintf(text, sizeof text, "%7llu KB", static_cast<unsigned long long>(kb));
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

// ---- ExplorerListModel --------------------------------------------------------------------------

ExplorerListModel::ExplorerListModel(CExplorerListCtrl* list) : QAbstractTableModel(list), list_(list) {}

int ExplorerListModel::rowCount(const QModelIndex& parent) const {
  // A flat table: only the invisible root has rows.
  return parent.isValid() ? 0 : static_cast<int>(list_->rows_.size());
}

int ExplorerListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant ExplorerListModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid()) return {};
  // Every request resolves the cell through CellText, which may resolve it from the store or read
  // the cache.
  return list_->CellText(index.row(), index.column());
}

Qt::ItemFlags ExplorerListModel::flags(const QModelIndex& index) const {
  // Rows never have children: the view need not ask each of a million rows.
  return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

QVariant ExplorerListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
  return ListToQ(GetLangText(kColumnKeys[section]));
}

void ExplorerListModel::RowsChanged() {
  // Cells are resolved when drawn: a repaint shows the new order. A change signal over every row
  // would make the view measure each of them (a long stall for a million rows).
  list_->viewport()->update();
}

// ---- CExplorerListCtrl --------------------------------------------------------------------------

CExplorerListCtrl::CExplorerListCtrl(QWidget* parent)
    : CSkinListCtrl(parent), model_(new ExplorerListModel(this)), reader_(this) {
  appendTimer_.setSingleShot(true);
  // The single-shot timer collects store messages that arrive within kAppendDelayMs into one
  // append.
  appendTimer_.setInterval(kAppendDelayMs);
  connect(&appendTimer_, &QTimer::timeout, this, &CExplorerListCtrl::AppendNewItems);
  reader_.SetRepaint([this] { viewport()->update(); });
}

// Blocks until every running sort thread has ended.
CExplorerListCtrl::~CExplorerListCtrl() { JoinFinishedSorts(true); }

void CExplorerListCtrl::Init(FoundFileStore* store) {
  reader_.SetStore(store);
  // The model is set before widths and header settings, because setting it resets them.
  setModel(model_);
  SetRowHeight(25);
  Header()->SetSeparatorIcon(ResourceIcon(171, "png"));
  // Check pictures: none 172, checked 173, partly checked 237 (the base's two spare slots repeat
  // none and checked).
  checkPictures_ = LoadCheckImages({172, 173, 237, 172, 173});
  InitSkin(true);
  SetCheckBoxes(true);
  // -1 means no column is sorted.
  sortColumn_ = -1;
  // Icons: 0 the folder, 1 a file without extension, then one per extension met.
  iconKeys_.clear();
  QIcon folder = FallbackFolderIcon();
  AddIcon(folder);
  QIcon plain = ResourceIcon(182, "png");
  AddIcon(plain.isNull() ? FallbackFileIcon() : plain);
  // Keys run parallel to icon indices. The two placeholders never equal a real key, since
  // GetIconIndex's keys start with a dot.
  iconKeys_ = {u"***", u"***"};
  // The system icons read the MIME database once (tens of milliseconds): here, not in the first
  // paint of a folder.
  SysIcon();
  for (int c = 0; c < kColumnCount; ++c) setColumnWidth(c, kColumnWidths[c]);
  Header()->setSectionsClickable(true);  // a new model resets it
  connect(Header(), &QHeaderView::sectionClicked, this, &CExplorerListCtrl::SortByColumn);
  // Store messages reach OnStoreMessage while the list is shown, and its return value goes back to
  // the sender.
  reader_.ListenWhileShown(this, [this](uint32_t msg, uint64_t w, int64_t l) { return OnStoreMessage(msg, w, l); });
}

int CExplorerListCtrl::GetIconIndex(const std::u16string& name, bool folder) {
  if (folder) return 0;
  const size_t dot = name.rfind(u'.');
  // A name without a dot, or with only a leading one such as ".profile", gets the plain icon 1.
  if (dot == std::u16string::npos || dot == 0) return 1;
  std::u16string key = name.substr(dot);
  for (char16_t& c : key)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  for (size_t k = 0; k < iconKeys_.size(); ++k)
    if (iconKeys_[k] == key) return static_cast<int>(k);
  // A dummy name such as "x.pdf" lets the lookup go by the extension alone.
  QIcon icon = SysIcon().IconForName(ListToQ(u"x" + key));
  if (icon.isNull()) icon = FallbackFileIcon();
  // On failure the key is not recorded, so the next name with that extension tries again.
  if (AddIcon(icon) < 0) return 1;
  iconKeys_.push_back(key);
  return static_cast<int>(iconKeys_.size()) - 1;
}

const CExplorerListCtrl::RowCells* CExplorerListCtrl::ResolveRow(uint32_t id) const {
  FoundFileStore* store = reader_.Store();
  const FileRecord* record = store != nullptr ? ResolveNode(*store, address_, id) : nullptr;
  if (record == nullptr) {
    // A vanished record also drops its cached cells, so the row draws empty.
    drawn_.erase(id);
    return nullptr;
  }
  // When full, the whole cache is dropped and rebuilt by the following paints of visible rows.
  if (drawn_.size() >= kDrawnCellsKept) drawn_.clear();
  RowCells& cells = drawn_[id];
  std::u16string caption;
  uint32_t check = 0;
  FormatNodeCaption(*store, address_, id, caption, &check);
  const bool folder = GetRecordKind(*record) >= 2;
  cells.text[0] = ListToQ(caption);
  cells.text[1] = ListToQ(FormatListSizeText(record->size));
  cells.text[2] = ListToQ(FormatShownTimestamp(record->created));
  cells.text[3] = ListToQ(FormatShownTimestamp(record->modified));
  // Values above 2 fall back to 0, keeping the index within the none, checked and partly pictures.
  cells.check = check > 2 ? 0 : check;
  // const_cast is needed because a new extension adds to the icon list.
  cells.icon = const_cast<CExplorerListCtrl*>(this)->GetIconIndex(std::u16string(RecordName(*record)), folder);
  return &cells;
}

const CExplorerListCtrl::RowCells* CExplorerListCtrl::CellsForPaint(int row) const {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return nullptr;
  const uint32_t id = rows_[static_cast<size_t>(row)];
  // With the lock readable, cells are resolved fresh and recached. Otherwise the last cached cells
  // are used, and a row never drawn shows nothing.
  if (paintReadable_) return ResolveRow(id);
  const auto it = drawn_.find(id);
  return it != drawn_.end() ? &it->second : nullptr;
}

QString CExplorerListCtrl::CellText(int row, int column) const {
  if (column < 0 || column >= kColumnCount) return {};
  // The lock is already held, so the store can be read without trying again.
  if (reader_.Held()) {
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return {};
    const RowCells* cells = ResolveRow(rows_[static_cast<size_t>(row)]);
    return cells != nullptr ? cells->text[static_cast<size_t>(column)] : QString();
  }
  StoreReader::TryHold hold(reader_);
  // The flag is saved and restored because CellText can run inside paintEvent, which owns the
  // flag.
  const bool before = paintReadable_;
  paintReadable_ = hold.Readable();
  const RowCells* cells = CellsForPaint(row);
  paintReadable_ = before;
  return cells != nullptr ? cells->text[static_cast<size_t>(column)] : QString();
}

void CExplorerListCtrl::paintEvent(QPaintEvent* event) {
  StoreReader::TryHold hold(reader_);
  // TryHold keeps a busy store from freezing the UI; the paint then uses cached cells only.
  paintReadable_ = hold.Readable();
  CSkinListCtrl::paintEvent(event);
  // Reset so that calls outside a paint never resolve without the lock.
  paintReadable_ = false;
}

void CExplorerListCtrl::DrawItem(QPainter& painter, const QStyleOptionViewItem& option, int row) const {
  const bool selected = IsRowSelected(row);
  QRect rowRect = option.rect;
  // The background is stretched to the viewport's right edge, past the last column.
  rowRect.setRight(viewport()->width() - 1);
  painter.fillRect(rowRect, RowBackground(row, selected));
  const RowCells* cells = CellsForPaint(row);
  if (cells == nullptr) return;  // a row whose record is gone shows nothing
  painter.setPen(ColorFromRef(selected ? TheSkinTheme.selectedTextColour : TheSkinTheme.rowTextColour));
  painter.setFont(font());
  const int lineHeight = painter.fontMetrics().height();
  for (int column = 0; column < kColumnCount; ++column) {
    if (isColumnHidden(column)) continue;
    QRect label = LabelRect(row, column);
    if (!label.isValid() || label.width() <= 0) continue;
    // Centres the text line. For example, a label 25 high with a 15-pixel line moves down 5.
    label.setTop(label.top() + (label.height() - lineHeight) / 2);
    // The name gets two leading spaces, the other columns one.
    const QString text = (column == 0 ? QStringLiteral("  ") : QStringLiteral(" ")) + cells->text[static_cast<size_t>(column)];
    DrawSkinText(painter, textLog_, viewport(), label, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text, TextCut::kData);
  }
  if (checkPictures_) {
    const CBitmapDC& picture = CheckImage(static_cast<int>(cells->check));
    if (!picture.IsEmpty()) painter.drawImage(CheckBoxRect(row).topLeft(), picture.Image());
  }
  if (const QIcon* icon = SmallIcon(cells->icon)) {
    const QRect label = LabelRect(row, 0);
    const int size = iconSize().width();
    // The icon sits 16 pixels left of the name label, centred vertically.
    painter.drawPixmap(label.left() - 16, label.top() + (label.height() - size) / 2, icon->pixmap(size, size));
  }
}

// This empty override keeps the base from drawing its own image.
void CExplorerListCtrl::DrawCellImage(QPainter&, int) const {
  // DrawItem draws the check picture of the record's own state.
}

// ---- Rows --------------------------------------------------------------------------------------

void CExplorerListCtrl::FetchChildren(std::vector<uint32_t>& out) const {
  out.clear();
  FoundFileStore* store = reader_.Store();
  if (store == nullptr) return;
  // View addresses and real folders are listed through different store queries.
  if (IsViewAddress(address_))
    GetViewChildren(*store, address_, folderId_, out, false);
  else
    GetRecordChildren(*store, address_, folderId_, out, false);
}

void CExplorerListCtrl::ResetRows(std::vector<uint32_t> rows) {
  model_->BeginReset();
  rows_.swap(rows);
  // Cached cells belong to the old rows, so they are cleared inside the reset, before the view
  // asks again.
  drawn_.clear();
  model_->EndReset();
  // The old rows' memory serves the next fetch: a million ids are megabytes of fresh pages.
  rows.clear();
  // The emptied vector keeps its capacity for the next LoadItems or AppendNewItems.
  spare_ = std::move(rows);
}

void CExplorerListCtrl::DeleteAllItems() {
  // Bumping the generation makes sorts still running over the old rows be dropped.
  ++generation_;
  appendTimer_.stop();
  if (!rows_.empty()) DeleteAllRowData();
  ResetRows({});
  // Swapping with an empty vector releases the spare buffer's memory as well.
  std::vector<uint32_t>().swap(spare_);
}

void CExplorerListCtrl::LoadItems() {
  ++generation_;
  appendTimer_.stop();
  sortColumn_ = -1;
  Header()->SetSortColumn(-1, true);
  if (!rows_.empty()) DeleteAllRowData();
  FoundFileStore* store = reader_.Store();
  if (store == nullptr) {
    ResetRows({});
    return;
  }
  // A blocking hold covers the fetch, sort and search as one consistent read.
  StoreReader::Hold hold(reader_);
  std::vector<uint32_t> rows = std::move(spare_);
  FetchChildren(rows);
  uint32_t first = 0;
  // The search also finds the id of the first picture, which is selected below. A folder without
  // one is neither auto-sorted nor given a selection.
  const bool any = !rows.empty() && FindFirstPictureId(*store, rows, address_, first);
  // Small folders are sorted by name at once (a few milliseconds); large ones keep the store's
  // order until the user sorts them.
  if (any && rows.size() < kAutoSortLimit && SortFileList(rows, *store, address_, kSortByName, true)) {
    sortColumn_ = kNameColumn;
    sortAscending_ = true;
    Header()->SetSortColumn(kNameColumn, true);
  }
  ResetRows(std::move(rows));
  if (!any) return;
  // The search runs after the sort, since sorting moves the picture's row.
  const auto it = std::find(rows_.begin(), rows_.end(), first);
  if (it != rows_.end()) {
    const int row = static_cast<int>(it - rows_.begin());
    SelectItem(row);
    scrollTo(model_->index(row, 0));
  }
}

void CExplorerListCtrl::AppendNewItems() {
  // Stopped also when called directly, so a pending timeout does not append again.
  appendTimer_.stop();
  if (reader_.Store() == nullptr) return;
  std::vector<uint32_t> fresh;
  {
    StoreReader::Hold hold(reader_);
    // spare_ serves as the fetch buffer, avoiding a fresh allocation.
    std::vector<uint32_t>& children = spare_;
    FetchChildren(children);
    // Only growth is handled: a list with as many or more rows than the store keeps its rows.
    if (children.size() <= rows_.size()) return;
    fresh = IdsNotShown(rows_, children);
  }
  if (fresh.empty()) return;
  // Sorts started before the append cover fewer rows and are dropped.
  ++generation_;
  const int first = static_cast<int>(rows_.size());
  // Rows are inserted after the last one. For example, 10 rows plus 3 fresh ids announce rows 10
  // to 12.
  model_->BeginAppend(first, first + static_cast<int>(fresh.size()) - 1);
  rows_.insert(rows_.end(), fresh.begin(), fresh.end());
  model_->EndAppend();
  emit RowsAppended();
}

void CExplorerListCtrl::ScheduleAppend() {
  // Carved files arrive one message each: the sender only marks the list, a batch follows.
  if (!appendTimer_.isActive()) appendTimer_.start();
}

// ---- Sorting -----------------------------------------------------------------------------------

void CExplorerListCtrl::SortByColumn(int column) {
  if (rows_.empty() || column < 0 || column >= kColumnCount) return;
  // Clicking the sorted column again reverses the order; a new column starts ascending.
  const bool ascending = column == sortColumn_ ? !sortAscending_ : true;
  // Estimates minutes from the row count. Past ten minutes a wait message shows, and ApplySort
  // later shows SortOK.
  const size_t minutes = rows_.size() / kRowsPerSortMinute;
  const bool waited = minutes > 10;
  if (waited) ShowViewMessageText(u"WaitSortMinute", FormatText(GetLangCountText(u"WaitSortMinute", minutes), {static_cast<uint64_t>(minutes)}));
  StartSort(column, ascending, waited);
}

void CExplorerListCtrl::StartSort(int column, bool ascending, bool waited) {
  FoundFileStore* store = reader_.Store();
  if (store == nullptr) return;
  // Finished threads are reaped before a new one is added, so sorts_ does not grow without bound.
  JoinFinishedSorts(false);
  const uint64_t generation = ++generation_;
  const uint32_t address = address_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The worker sorts a copy, so rows_ can change on the UI thread meanwhile.
  std::vector<uint32_t> ids = rows_;
  // The worker reads the store under the shared lock and hands its result to the UI thread; the
  // list joins it before it is destroyed, so `this` outlives the queued call's sender.
  std::thread worker([this, store, address, column, ascending, waited, generation, done, ids = std::move(ids)]() mutable {
    const bool ok = SortFileListShared(ids, *store, address, kSortModes[column], ascending);
    QMetaObject::invokeMethod(
        this,
        [this, generation, column, ascending, ok, waited, ids = std::move(ids)]() mutable {
          ApplySort(generation, column, ascending, ok, std::move(ids), waited);
        },
        Qt::QueuedConnection);
    // The flag is set only after the result is posted, so a joined thread has already queued its
    // call.
    done->store(true);
  });
  sorts_.push_back({std::move(worker), std::move(done)});
}

void CExplorerListCtrl::ApplySort(uint64_t generation, int column, bool ascending, bool ok, std::vector<uint32_t> sorted,
                                  bool waited) {
  // A sort of rows the list no longer shows is dropped.
  if (generation != generation_) {
    emit SortFinished(false);
    return;
  }
  // A failed sort, or one whose count no longer matches rows_, leaves the rows as they are.
  if (ok && sorted.size() == rows_.size()) {
    rows_ = std::move(sorted);
    sortColumn_ = column;
    sortAscending_ = ascending;
    Header()->SetSortColumn(column, ascending);
    Header()->viewport()->update();
    // Only a repaint is needed: the row count is unchanged.
    model_->RowsChanged();
  }
  if (waited) ShowViewMessage(u"SortOK");
  emit SortFinished(ok);
}

void CExplorerListCtrl::JoinFinishedSorts(bool all) {
  for (auto it = sorts_.begin(); it != sorts_.end();) {
    if (all || it->done->load()) {
      // When all is true, this waits for sorts still running.
      it->worker.join();
      it = sorts_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- Store messages ----------------------------------------------------------------------------

int64_t CExplorerListCtrl::OnStoreMessage(uint32_t msg, uint64_t wParam, int64_t lParam) {
  FoundFileStore* store = reader_.Store();
  if (store == nullptr) return 0;
  // The address is the low 32 bits of wParam and the record id comes from lParam.
  const uint32_t a = static_cast<uint32_t>(wParam);
  const uint32_t id = static_cast<uint32_t>(lParam);
  switch (msg) {
    case WM_STORE_SHOW_FOLDER: {
      // A folder list ignores view addresses, its current folder, and messages while the store's
      // view mode differs from its own. A view list accepts only its own view's address and a
      // different folder.
      if (viewMode_ < 0) {
        if (IsViewAddress(a) || (a == address_ && id == folderId_) || viewMode_ != reader_.StoreViewMode()) return 1;
      } else if (a != (kViewAddressBit | static_cast<uint32_t>(viewMode_)) || id == folderId_) {
        return 1;
      }
      address_ = a;
      folderId_ = id;
      LoadItems();
      return 1;
    }
    case WM_STORE_CHECK_CHANGED:
      if (a == address_) viewport()->update();
      return 1;
    case WM_STORE_RELOAD:
      // A view list reloads its own view address; a folder list reloads the address sent.
      address_ = viewMode_ >= 0 ? (kViewAddressBit | static_cast<uint32_t>(viewMode_)) : a;
      folderId_ = 5;
      LoadItems();
      return 1;
    case WM_STORE_VIEW_CHANGED:
      // wParam is compared as signed, matching the mode's type.
      if (static_cast<int32_t>(wParam) == viewMode_) viewport()->update();
      return 1;
    case WM_STORE_FILTER_APPLIED:
      if (viewMode_ == kViewModeFilter) {
        address_ = a;
        folderId_ = 5;
        LoadItems();
      }
      return 1;
    case WM_STORE_VOLUME_ADDED:
      // Any view list schedules an append when a volume is added.
      if (viewMode_ >= 0) ScheduleAppend();
      return 1;
    case WM_STORE_CARVED_ADDED:
      // Only a folder list showing the carved volume receives carved files.
      if (viewMode_ == kViewModeFolders && address_ == kCarvedVolumeIndex) ScheduleAppend();
      return 1;
    case WM_STORE_RENAMED:
      // Renames change captions, so the cached cells are stale.
      drawn_.clear();
      viewport()->update();
      return 1;
    default:
      // 0 tells the sender the message was not handled.
      return 0;
  }
}

// ---- Mouse and commands ------------------------------------------------------------------------

void CExplorerListCtrl::OnCheckBoxHit(int row) {
  FoundFileStore* store = reader_.Store();
  if (store == nullptr || row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
  // The store tells every listener, this list too, which repaints.
  SetCheckStateAndPropagate(*store, 0, address_, rows_[static_cast<size_t>(row)]);
}

void CExplorerListCtrl::mousePressEvent(QMouseEvent* event) {
  // One toggle per click, and only by the left button on the drawn box.
  if (event->button() == Qt::LeftButton) HitCheckBox(event->position().toPoint());
  // The base still handles the press, for selection.
  CSkinReportView::mousePressEvent(event);
}

void CExplorerListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    CSkinReportView::mouseDoubleClickEvent(event);
    return;
  }
  // The second click of a double click on the box is a click on the box.
  if (HitCheckBox(event->position().toPoint())) return;
  // The base handles the double click first, then the selected row is read.
  CSkinReportView::mouseDoubleClickEvent(event);
  const int row = GetSelectedItem();
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
  bool folder = false;
  const uint32_t id = rows_[static_cast<size_t>(row)];
  // A row whose record is gone does nothing.
  if (!IsPresent(static_cast<int32_t>(id), &folder, nullptr)) return;
  if (folder)
    SelectDirectoryNotify(*reader_.Store(), address_, id);
  else
    TheViewHooks().showFilePreview(address_, id);
}

bool CExplorerListCtrl::IsPresent(int32_t id, bool* folder, std::u16string* name) {
  FoundFileStore* store = reader_.Store();
  if (store == nullptr || id < 0) return false;
  // A blocking hold, since commands must see the record.
  StoreReader::Hold hold(reader_);
  const FileRecord* record = ResolveNode(*store, address_, static_cast<uint32_t>(id));
  if (record == nullptr) return false;
  if (folder != nullptr) *folder = GetRecordKind(*record) >= 2;
  if (name != nullptr) *name = std::u16string(RecordName(*record));
  return true;
}

QMenu* CExplorerListCtrl::BuildContextMenu(bool folder) {
  auto* menu = new QMenu(this);
  // The menu deletes itself on close, and each right click builds a fresh one.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Commands act on rightClickedId_ as it stands when they run.
  const auto run = [this](int command) { OnCommand(command); };
  AddMenuCommand(*menu, kCmdShowIcon, u"ShowIcon", 353, run);
  AddMenuCommand(*menu, kCmdRecover, u"Recover", 351, run);
  AddMenuCommand(*menu, kCmdOpen, u"Open", 350, run);
  if (!folder) AddMenuCommand(*menu, kCmdPreview, u"Preview", 354, run);
  AddMenuCommand(*menu, kCmdRename, u"Rename", 355, run);
  return menu;
}

void CExplorerListCtrl::contextMenuEvent(QContextMenuEvent* event) {
  const QPoint point = event->pos();  // viewport coordinates
  const int row = indexAt(point).row();
  // -1 marks a click outside the rows.
  rightClickedId_ = row >= 0 && static_cast<size_t>(row) < rows_.size() ? static_cast<int32_t>(rows_[static_cast<size_t>(row)]) : -1;
  bool folder = false;
  // For a missing record, folder stays false, so Preview is offered and reports it.
  IsPresent(rightClickedId_, &folder, nullptr);
  BuildContextMenu(folder)->popup(event->globalPos());
}

void CExplorerListCtrl::OnCommand(int command) {
  FoundFileStore* store = reader_.Store();
  if (store == nullptr) return;
  ViewHooks& hooks = TheViewHooks();
  bool folder = false;
  std::u16string name;
  // Presence is checked again, since the record can vanish between popup and choice.
  const bool present = IsPresent(rightClickedId_, &folder, &name);
  const uint32_t id = static_cast<uint32_t>(rightClickedId_);
  switch (command) {
    case kCmdShowIcon:
      emit ThumbnailViewRequested();
      break;
    case kCmdRecover:
      RecoverCommand(*store, address_, id, present, this);
      break;
    case kCmdOpen:
      if (!present)
        ShowViewMessage(u"RightClickToOpen");
      else if (folder)
        SelectDirectoryNotify(*store, address_, id);
      else
        hooks.quickOpenFile(*store, address_, id, this);  // tells its own failure
      break;
    case kCmdPreview:
      if (present)
        hooks.showFilePreview(address_, id);
      else
        ShowViewMessage(u"RightClickToPreview");
      break;
    case kCmdRename:
      // Rename needs only an id, not a present record.
      if (rightClickedId_ < 0)
        ShowViewMessage(u"RightClickToRename");
      else
        RenameCommand(*store, address_, id, name, this);
      break;
    default:  // 1124 to 1126 and anything else: accepted, nothing to do
      break;
  }
}
