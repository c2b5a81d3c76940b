/*
 * Draws and drives a skinned report list: a QStandardItemModel of its own shown through
 * CSkinReportView, under a CSkinHeaderCtrl header that paints a stretched background, the section
 * titles, the sort icon and separator icons. Per-row values live in item roles of each row's
 * column 0: item data, check state, and the address of a ListRowData record owned by rowRecords_.
 * ApplyTheme copies the theme's colours and row height into the list and header. Painting goes
 * from paintEvent through the base view's row loop into drawRow, which hands each row to the
 * subclass's DrawItem; CSkinListCtrl fills the band, draws the labels and then the check box.
 * Mouse presses on the drawn box toggle the check, and mouse moves track a hover row.
 */
#include "Skin/SkinList.h"

#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>

#include <algorithm>

namespace {

// Roles used only on column 0 items: the qint64 item data, the address of the row's ListRowData
// record stored as a quintptr, and the check state stored as a bool.
constexpr int kDataRole = Qt::UserRole + 1;
constexpr int kRecordRole = Qt::UserRole + 2;
constexpr int kCheckRole = Qt::UserRole + 3;
// Square size in pixels given to setIconSize by InitSkin.
constexpr int kIconSize = 20;

}  // namespace

// ---- CSkinHeaderCtrl ----------------------------------------------------------------------------

CSkinHeaderCtrl::CSkinHeaderCtrl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
  setSectionsClickable(true);
  setHighlightSections(false);
  setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

// Both icons are cleared first, so a failed load leaves neither shown. The result is false only
// when the ascending picture fails; the descending one is loaded without a check.
bool CSkinHeaderCtrl::LoadHeaderIcons() {
  ascendingIcon_ = QIcon();
  descendingIcon_ = QIcon();
  const QPixmap up(QStringLiteral(":/res/236.png"));
  if (up.isNull()) return false;
  ascendingIcon_ = QIcon(up);
  descendingIcon_ = QIcon(QPixmap(QStringLiteral(":/res/243.png")));
  return true;
}

// Clearing rendered_ makes the next paint render the new picture at the viewport's size. The
// viewport is repainted whether or not the load succeeded.
bool CSkinHeaderCtrl::LoadBackground(unsigned id) {
  rendered_ = false;
  const bool ok = background_.LoadFromResource(id);
  viewport()->update();
  return ok;
}

void CSkinHeaderCtrl::SetSeparatorIcon(const QIcon& icon) {
  separatorIcon_ = icon;
  viewport()->update();
}

void CSkinHeaderCtrl::SetSortColumn(int column, bool ascending) {
  sortColumn_ = column;
  sortAscending_ = ascending;
  viewport()->update();
}

void CSkinHeaderCtrl::SetTextColour(uint32_t ref) {
  textColour_ = ref;
  viewport()->update();
}

// minimumHeight_ is mutable so this const hint can only ratchet upward: hints of 24 and then 20
// both return 24, until ResetMinimumHeight sets it back to 0.
QSize CSkinHeaderCtrl::sizeHint() const {
  QSize hint = QHeaderView::sizeHint();
  minimumHeight_ = std::max(minimumHeight_, hint.height());
  hint.setHeight(minimumHeight_);
  return hint;
}

// The 16x16 icon sits 24 px in from the section's right edge, centred vertically. A section
// narrower than 24 px gets an empty rectangle, e.g. width 20; a section at x 0 with width 100
// gives left 76.
QRect CSkinHeaderCtrl::SortIconRect(int sectionX, int sectionWidth) const {
  const int right = sectionX + sectionWidth;
  if (right - 24 < sectionX) return {};
  return QRect(right - 24, (viewport()->height() - 16) / 2, 16, 16);
}

// A new size needs a new render of the stretched background, done lazily by the next paint.
void CSkinHeaderCtrl::resizeEvent(QResizeEvent* event) {
  QHeaderView::resizeEvent(event);
  rendered_ = false;
}

void CSkinHeaderCtrl::paintEvent(QPaintEvent*) {
  QWidget* surface = viewport();
  // Rendering happens only when needed. If it fails, rendered_ stays false, the header is filled
  // white, and the next paint tries again.
  if (!rendered_) rendered_ = background_.Render(surface->width(), surface->height());
  QPainter p(surface);
  if (rendered_)
    p.drawImage(QPoint(0, 0), background_.Image());
  else
    p.fillRect(surface->rect(), Qt::white);
  p.setFont(font());
  p.setPen(ColorFromRef(textColour_));
  // textLog_ is emptied at the start of every paint, before DrawSkinText receives it for each
  // section's label.
  textLog_.Clear();
  const int lineHeight = p.fontMetrics().height();
  const int height = surface->height();
  // Sections are walked in visual order so moved columns paint where they appear; logicalIndex
  // maps back to the model column that supplies the title.
  for (int visual = 0; visual < count(); ++visual) {
    const int logical = logicalIndex(visual);
    if (isSectionHidden(logical)) continue;
    const QRect item(sectionViewportPosition(logical), 0, sectionSize(logical), height);
    QRect textRect = item;
    textRect.setLeft(item.left() + 4);
    // Centres one line of text: a 30 px header with a 14 px line puts the text top at 8.
    textRect.setTop(item.top() + (height - lineHeight) / 2);
    // The title comes from the model's header data, cut to 255 characters; with no model the
    // section gets an empty label.
    const QString text = model() != nullptr ? model()->headerData(logical, orientation()).toString().left(255) : QString();
    DrawSkinText(p, textLog_, surface, textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text, TextCut::kLabel);
    // sortColumn_ of -1 marks no column. The icon is skipped when the section is under 24 px wide
    // or the chosen icon did not load.
    if (logical == sortColumn_) {
      const QRect icon = SortIconRect(item.left(), item.width());
      const QIcon& sortIcon = sortAscending_ ? ascendingIcon_ : descendingIcon_;
      if (!icon.isEmpty() && !sortIcon.isNull()) p.drawPixmap(icon.topLeft(), sortIcon.pixmap(16, 16));
    }
    // The 12 px separator straddles the section's right edge, starting 6 px to its left.
    if (!separatorIcon_.isNull())
      p.drawPixmap(QRect(item.left() + item.width() - 6, (height - 16) / 2, 12, 16), separatorIcon_.pixmap(12, 16));
  }
}

// ---- CSkinListCtrlBase --------------------------------------------------------------------------

CSkinListCtrlBase::CSkinListCtrlBase(QWidget* parent)
    : CSkinReportView(parent), model_(new QStandardItemModel(this)), header_(new CSkinHeaderCtrl(this)) {
  // The model is set before the header is replaced, so setHeader hands the new header this model
  // at once; the base class's plain header is deleted because this view is its parent.
  setModel(model_);
  // Dragging a divider resizes the column; a double click on it does not fit the contents.
  setHeader(header_);
  // With no stretch, the last column keeps the width InsertColumn gave it.
  header_->setStretchLastSection(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setMouseTracking(true);
  // The one-pixel frame takes its colour from the palette's WindowText, which ApplyTheme sets.
  setFrameStyle(QFrame::Box | QFrame::Plain);
  setLineWidth(1);
  // paintEvent fills the viewport itself, so Qt's automatic fill is switched off.
  viewport()->setAutoFillBackground(false);
  ApplyTheme();
}

CSkinListCtrlBase::~CSkinListCtrlBase() = default;

// Reloads the header's icons and background, and resets its minimum height so the header can
// shrink to the new theme's size hint. A theme row height of 0 or less falls back to 30.
void CSkinListCtrlBase::ApplyTheme() {
  header_->LoadHeaderIcons();
  header_->LoadBackground(170);
  header_->ResetMinimumHeight();
  header_->SetTextColour(TheSkinTheme.headerTextColour);
  const SkinTheme& t = TheSkinTheme;
  oddRow_ = t.oddRowBackground;
  evenRow_ = t.evenRowBackground;
  focusedSelection_ = t.focusedSelectionBackground;
  unfocusedSelection_ = t.unfocusedSelectionBackground;
  hover_ = t.hoverBackground;
  rowText_ = t.rowTextColour;
  selectedText_ = t.selectedTextColour;
  border_ = t.listBorderColour;
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, ColorFromRef(border_));  // the one-pixel frame
  setPalette(pal);
  SetRowHeight(t.rowHeight > 0 ? t.rowHeight : 30);
}

void CSkinListCtrlBase::SetRowHeight(int height) {
  SetUniformRowHeight(height);
}

void CSkinListCtrlBase::SetShowSelectionAlways(bool on) {
  showSelectionAlways_ = on;
  viewport()->update();
}

// The image-list flag is only ever turned on; passing false leaves a true flag as it is. The
// result is always true.
bool CSkinListCtrlBase::InitSkin(bool withImageLists) {
  if (withImageLists) imageLists_ = true;
  setIconSize(QSize(kIconSize, kIconSize));
  viewport()->update();
  return true;
}

// Returns the icon's index in smallIcons_: the first icon gets 0. A null icon is refused with -1
// and takes no slot.
int CSkinListCtrlBase::AddIcon(const QIcon& icon) {
  if (icon.isNull()) return -1;
  smallIcons_.push_back(icon);
  return static_cast<int>(smallIcons_.size()) - 1;
}

// Null for any index outside the stored icons, including -1 from a refused AddIcon.
const QIcon* CSkinListCtrlBase::SmallIcon(int image) const {
  return image >= 0 && image < static_cast<int>(smallIcons_.size()) ? &smallIcons_[static_cast<size_t>(image)] : nullptr;
}

void CSkinListCtrlBase::SetCheckBoxes(bool on) {
  checkBoxes_ = on;
  viewport()->update();
}

// LoadFromResource is called before the && so all five images load even after a failure. The
// result is false if any of them failed.
bool CSkinListCtrlBase::LoadCheckImages(const std::array<unsigned, 5>& resourceIds) {
  bool ok = true;
  for (size_t i = 0; i < checkImages_.size(); ++i) ok = checkImages_[i].LoadFromResource(resourceIds[i]) && ok;
  viewport()->update();
  return ok;
}

// The cell's rect comes from the base view; an empty one (hidden column or no such row) and any
// column but 0 are returned unchanged.
QRect CSkinListCtrlBase::LabelRect(int row, int column) const {
  const QRect cell = visualRect(model()->index(row, column));
  if (!cell.isValid() || column != 0) return cell;
  // Room before the first column's text for the check box and the row icon.
  int indent = 0;
  // The indent is 36 px with check boxes and icons, 16 with check boxes alone and 18 with icons
  // alone.
  if (checkBoxes_) indent = imageLists_ ? 36 : 16;
  else if (imageLists_) indent = 18;
  return cell.adjusted(indent, 0, 0, 0);
}

// The box takes its size from image 1 when checked, else image 0, and is centred vertically in the
// label. With checkBoxOffset_ at -14, a cell at x 0 gives label left 16 and box x 2. With image
// lists it gives label left 36, minus 20, and box x 2 again.
QRect CSkinListCtrlBase::CheckBoxRect(int row) const {
  if (!checkBoxes_ || row < 0 || row >= model()->rowCount()) return {};
  const QRect label = LabelRect(row, 0);
  if (!label.isValid()) return {};
  const int checkedImage = GetCheck(row) == 1 ? 1 : 0;
  const QSize size = checkImages_[static_cast<size_t>(checkedImage)].Size();
  const int x = label.left() + checkBoxOffset_ - (imageLists_ ? 20 : 0);
  return QRect(x, label.top() + (label.height() - size.height()) / 2, size.width(), size.height());
}

// Out-of-range positions are clamped: -5 becomes 0, and anything past the end appends. The
// returned value is the column actually used.
int CSkinListCtrlBase::InsertColumn(int column, const QString& heading, int width) {
  column = std::clamp(column, 0, model_->columnCount());
  model_->insertColumn(column);
  model_->setHeaderData(column, Qt::Horizontal, heading);
  setColumnWidth(column, width);
  return column;
}

// One item is made per column, and at least one so items[0] exists before any column has been
// inserted. The row position is clamped like InsertColumn's, and the row actually used is
// returned.
int CSkinListCtrlBase::InsertItem(int row, const QString& text) {
  row = std::clamp(row, 0, model_->rowCount());
  QList<QStandardItem*> items;
  for (int c = 0; c < std::max(1, model_->columnCount()); ++c) items.append(new QStandardItem());
  items[0]->setText(text);
  model_->insertRow(row, items);
  return row;
}

bool CSkinListCtrlBase::SetItemText(int row, int column, const QString& text) {
  QStandardItem* item = model_->item(row, column);
  if (item == nullptr) return false;
  item->setText(text);
  return true;
}

QString CSkinListCtrlBase::GetItemText(int row, int column) const {
  const QStandardItem* item = model_->item(row, column);
  return item != nullptr ? item->text() : QString();
}

int CSkinListCtrlBase::GetItemCount() const { return model_->rowCount(); }

// Rows after the deleted one move up, so a hover row at or below it no longer names the same row
// and is cleared. The row's record stays in rowRecords_; DeleteItemWithData frees it as well.
bool CSkinListCtrlBase::DeleteItem(int row) {
  if (row < 0 || row >= model_->rowCount()) return false;
  if (hoverRow_ >= row) hoverRow_ = -1;
  return model_->removeRow(row);
}

// Attached records stay in rowRecords_ until DeleteAllRowData.
void CSkinListCtrlBase::DeleteAllItems() {
  hoverRow_ = -1;
  model_->removeRows(0, model_->rowCount());
}

void CSkinListCtrlBase::SetItemData(int row, qint64 data) {
  if (QStandardItem* item = model_->item(row, 0)) item->setData(data, kDataRole);
}

// Returns 0 both for a missing row and for a row whose data was never set.
qint64 CSkinListCtrlBase::GetItemData(int row) const {
  const QStandardItem* item = model_->item(row, 0);
  return item != nullptr ? item->data(kDataRole).toLongLong() : 0;
}

// Returns only 0 or 1, and 0 for a missing row or a row never checked.
int CSkinListCtrlBase::GetCheck(int row) const {
  const QStandardItem* item = model_->item(row, 0);
  return item != nullptr && item->data(kCheckRole).toBool() ? 1 : 0;
}

// CheckChanged is emitted on every call for an existing row, even when the state does not change.
// No repaint happens here; OnCheckBoxHit asks for one.
void CSkinListCtrlBase::SetCheck(int row, bool checked) {
  QStandardItem* item = model_->item(row, 0);
  if (item == nullptr) return;
  item->setData(checked, kCheckRole);
  emit CheckChanged(row, checked);
}

// The lowest selected row is returned; in this single-selection list at most one row is selected.
int CSkinListCtrlBase::GetSelectedItem() const {
  const QModelIndexList rows = selectionModel()->selectedRows();
  int first = -1;
  for (const QModelIndex& index : rows)
    if (first < 0 || index.row() < first) first = index.row();
  return first;
}

// An out-of-range row, including -1, clears the selection. Otherwise the row becomes current,
// which in single-row selection also selects it.
void CSkinListCtrlBase::SelectItem(int row) {
  if (row < 0 || row >= model()->rowCount()) {
    clearSelection();
    return;
  }
  setCurrentIndex(model()->index(row, 0));
}

bool CSkinListCtrlBase::IsRowSelected(int row) const {
  return selectionModel()->isRowSelected(row, QModelIndex());
}

// Reads the address back from the record role; a row with no record attached gives 0 and so null.
ListRowData* CSkinListCtrlBase::ExistingRowData(int row) const {
  const QStandardItem* item = model_->item(row, 0);
  if (item == nullptr) return nullptr;
  return reinterpret_cast<ListRowData*>(item->data(kRecordRole).value<quintptr>());
}

// Records are made lazily, at most one per row, since an attached record is returned as is.
ListRowData* CSkinListCtrlBase::GetRowData(int row) {
  // A list that shows a model of its own keeps no items here: its rows get no record.
  if (model() != model_) return nullptr;
  QStandardItem* item = model_->item(row, 0);
  if (item == nullptr) return nullptr;
  if (ListRowData* existing = ExistingRowData(row)) return existing;
  // Each record is held by unique_ptr, so its address stays valid when rowRecords_ grows.
  rowRecords_.push_back(std::make_unique<ListRowData>());
  ListRowData* record = rowRecords_.back().get();
  // The record is the list's own: attaching it changes nothing the view shows, and the row being
  // painted is not painted again for it.
  const QSignalBlocker quiet(model_);
  item->setData(QVariant::fromValue(reinterpret_cast<quintptr>(record)), kRecordRole);
  return record;
}

// Destroys the matching record; a record not held in rowRecords_ is left untouched.
void CSkinListCtrlBase::ReleaseRowData(ListRowData* record) {
  if (record == nullptr) return;
  rowRecords_.erase(std::remove_if(rowRecords_.begin(), rowRecords_.end(), [&](const auto& r) { return r.get() == record; }),
                    rowRecords_.end());
}

// Each row's role is cleared before the records are destroyed, so no item keeps the address of a
// freed record.
void CSkinListCtrlBase::DeleteAllRowData() {
  for (int row = 0; row < model_->rowCount(); ++row)
    if (QStandardItem* item = model_->item(row, 0)) item->setData(QVariant(), kRecordRole);
  rowRecords_.clear();
}

// Priority runs disabled list, then selection, then hover, then alternating rows. Selection uses
// the focused colour while the list has focus or showSelectionAlways_ is set. Row 0 takes the even
// colour and row 1 the odd one.
QColor CSkinListCtrlBase::RowBackground(int row, bool selected) const {
  if (!isEnabled()) return ColorFromRef(kDisabledListRef);
  if (selected) return ColorFromRef(hasFocus() || showSelectionAlways_ ? focusedSelection_ : unfocusedSelection_);
  if (row == hoverRow_) return ColorFromRef(hover_);
  return ColorFromRef(row % 2 == 0 ? evenRow_ : oddRow_);
}

void CSkinListCtrlBase::DrawCellImage(QPainter& painter, int row) const {
  if (!checkBoxes_) return;
  // A row gets its record when its check box is first drawn.
  const ListRowData* record = const_cast<CSkinListCtrlBase*>(this)->GetRowData(row);
  const bool checked = GetCheck(row) == 1;
  // A row with a record that is not disabled uses image 0 or 1. A disabled record, or no record
  // when the view shows another model, uses 3 or 4: a checked, disabled row draws image 4.
  const int image = record != nullptr && !record->disabled ? (checked ? 1 : 0) : (checked ? 4 : 3);
  const CBitmapDC& picture = checkImages_[static_cast<size_t>(image)];
  // An image that was never loaded draws nothing, so the check box is simply absent.
  if (picture.IsEmpty()) return;
  const QRect box = CheckBoxRect(row);
  painter.drawImage(box.topLeft(), picture.Image());
}

// Replaces the base view's per-column delegate painting: the whole row goes to the subclass's
// DrawItem.
void CSkinListCtrlBase::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  DrawItem(*painter, option, index.row());
}

// The whole viewport is filled first so space below the last row gets the background. The
// painter's scope ends before the base class opens its own painter on the same viewport.
void CSkinListCtrlBase::paintEvent(QPaintEvent* event) {
  textLog_.BeginPaint(viewport(), event->rect());
  {
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), isEnabled() ? QColor(Qt::white) : ColorFromRef(kDisabledListRef));
  }
  CSkinReportView::paintEvent(event);
}

// The repaint spans the full viewport width, using the row's column 0 cell only for its top and
// height; out-of-range rows, including -1, are ignored.
void CSkinListCtrlBase::UpdateRow(int row) {
  if (row < 0 || row >= model()->rowCount()) return;
  const QRect cell = visualRect(model()->index(row, 0));
  viewport()->update(QRect(0, cell.top(), viewport()->width(), cell.height()));
}

// Hits only rows under the point and only inside the drawn box; a column too narrow to hold the
// box whole takes no hits. The virtual OnCheckBoxHit decides what a hit does.
bool CSkinListCtrlBase::HitCheckBox(QPoint point) {
  if (!checkBoxes_) return false;
  const int row = indexAt(point).row();
  if (row < 0) return false;
  // The click zone is exactly the box that is drawn.
  const QRect box = CheckBoxRect(row);
  if (box.isEmpty() || box.right() >= LabelRect(row, 0).right() || !box.contains(point)) return false;
  OnCheckBoxHit(row);
  return true;
}

void CSkinListCtrlBase::OnCheckBoxHit(int row) {
  SetCheck(row, GetCheck(row) != 1);
  UpdateRow(row);
}

// Left and right presses both toggle. The base handler still runs afterwards, so the press also
// selects the row.
void CSkinListCtrlBase::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) HitCheckBox(event->position().toPoint());
  CSkinReportView::mousePressEvent(event);
}

// The second click of a double click arrives here rather than as a press, so it toggles the box
// again.
void CSkinListCtrlBase::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) HitCheckBox(event->position().toPoint());
  CSkinReportView::mouseDoubleClickEvent(event);
}

// Only rows whose colour changes are repainted: RowBackground draws selected rows in the selection
// colour whether hovered or not, so they are skipped.
void CSkinListCtrlBase::mouseMoveEvent(QMouseEvent* event) {
  const int row = indexAt(event->position().toPoint()).row();
  if (row != hoverRow_) {
    const int old = hoverRow_;
    hoverRow_ = row;
    if (old >= 0 && !IsRowSelected(old)) UpdateRow(old);
    if (row >= 0 && !IsRowSelected(row)) UpdateRow(row);
  }
  CSkinReportView::mouseMoveEvent(event);
}

void CSkinListCtrlBase::leaveEvent(QEvent* event) {
  const int old = hoverRow_;
  hoverRow_ = -1;
  // When no row was hovered, old is -1 and UpdateRow does nothing.
  UpdateRow(old);
  CSkinReportView::leaveEvent(event);
}

// ---- CSkinListCtrl ------------------------------------------------------------------------------

CSkinListCtrl::CSkinListCtrl(QWidget* parent) : CSkinListCtrlBase(parent) {}

bool CSkinListCtrl::DeleteItemWithData(int row) {
  // The record is read before the row goes, since afterwards its item, and the address it holds,
  // no longer exist.
  ListRowData* record = ExistingRowData(row);
  if (!DeleteItem(row)) return false;
  // The record goes with its row; the other rows keep theirs.
  ReleaseRowData(record);
  return true;
}

void CSkinListCtrl::DrawItem(QPainter& painter, const QStyleOptionViewItem& option, int row) const {
  const bool selected = IsRowSelected(row);
  QRect rowRect = option.rect;
  // The band reaches the viewport's right edge, so the background also covers the space past the
  // last column.
  rowRect.setRight(viewport()->width() - 1);
  painter.fillRect(rowRect, RowBackground(row, selected));
  // The text colour is read from TheSkinTheme at each paint, not from the copies ApplyTheme
  // stores.
  const QColor textColour = ColorFromRef(selected ? TheSkinTheme.selectedTextColour : TheSkinTheme.rowTextColour);
  painter.setPen(textColour);
  painter.setFont(font());
  const int lineHeight = painter.fontMetrics().height();
  for (int column = 0; column < model()->columnCount(); ++column) {
    if (isColumnHidden(column)) continue;
    QRect label = LabelRect(row, column);
    if (!label.isValid() || label.width() <= 0) continue;
    label.setTop(label.top() + (label.height() - lineHeight) / 2);
    // Leading spaces pad the text: two in the first column and one in the others.
    const QString text = (column == 0 ? QStringLiteral("  ") : QStringLiteral(" ")) + GetItemText(row, column);
    DrawSkinText(painter, textLog_, viewport(), label, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text, TextCut::kData);
  }
  // The check box is drawn last, over the row's background and label.
  DrawCellImage(painter, row);
}
