/*
 * Lays out the root rows of any model as bands of one uniform height under a horizontal
 * QHeaderView; the header gives each column's x position and width. A row's top is row times
 * rowHeight_ minus the vertical scroll value, and RowAt, VisibleRows and setSelection invert that
 * in 64-bit arithmetic. updateGeometries reserves a top viewport margin for the header, places the
 * header there and sizes both scroll bars from the row count and the header length. It runs again
 * whenever the header's sections or the row height change. paintEvent hands each visible row that
 * meets the dirty rect to drawRow, which subclasses override to paint a whole row at once.
 */
#include "Skin/SkinReportView.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <climits>
#include <cstdint>

// Scroll values are pixels: the vertical range is the content height and its single step is one
// row. A plain header is installed so the view has one before a subclass supplies its own.
CSkinReportView::CSkinReportView(QWidget* parent) : QAbstractItemView(parent) {
  setVerticalScrollMode(ScrollPerPixel);
  setHorizontalScrollMode(ScrollPerPixel);
  setHeader(new QHeaderView(Qt::Horizontal, this));
}

CSkinReportView::~CSkinReportView() {
  // The header and a model owned by a subclass outlive this part of the view while the widget is
  // torn down: what they still emit must not reach it.
  disconnect(rowsRemoved_);
  if (header_ != nullptr) disconnect(header_, nullptr, this, nullptr);
}

// The old model's rowsRemoved connection is dropped first, so only the current model can trigger
// it. Removing root rows shrinks the content, so the scroll range is recomputed and the viewport
// repainted.
void CSkinReportView::setModel(QAbstractItemModel* model) {
  disconnect(rowsRemoved_);
  QAbstractItemView::setModel(model);
  if (header_ != nullptr) header_->setModel(this->model());
  if (QAbstractItemModel* current = this->model()) {
    rowsRemoved_ = connect(current, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex& parent) {
      if (parent.isValid()) return;
      UpdateScrollBars();
      viewport()->update();
    });
  }
  updateGeometries();
}

// A null header or the current one is ignored. The old header is cut off from this view, and
// deleted only when this view is its parent.
void CSkinReportView::setHeader(QHeaderView* header) {
  if (header == nullptr || header == header_) return;
  if (header_ != nullptr) {
    disconnect(header_, nullptr, this, nullptr);
    if (header_->parent() == this) header_->deleteLater();
  }
  header_ = header;
  header_->setParent(this);
  header_->setFirstSectionMovable(false);
  if (model() != nullptr) header_->setModel(model());
  connect(header_, &QHeaderView::sectionResized, this, [this] {
    updateGeometries();
    viewport()->update();
  });
  connect(header_, &QHeaderView::sectionMoved, viewport(), qOverload<>(&QWidget::update));
  connect(header_, &QHeaderView::sectionCountChanged, this, &CSkinReportView::updateGeometries);
  connect(header_, &QHeaderView::geometriesChanged, this, &CSkinReportView::updateGeometries);
  header_->show();
  updateGeometries();
}

void CSkinReportView::setColumnWidth(int column, int width) { header_->resizeSection(column, width); }

bool CSkinReportView::isColumnHidden(int column) const { return header_->isSectionHidden(column); }

// The height is kept at 1 or more, because every row lookup divides by rowHeight_.
void CSkinReportView::SetUniformRowHeight(int height) {
  rowHeight_ = std::max(1, height);
  updateGeometries();
  viewport()->update();
}

int CSkinReportView::RowCount() const { return model() != nullptr ? model()->rowCount(rootIndex()) : 0; }

// With rows 30 px high and a scroll value of 45, y 20 gives 65 / 30 = row 2. A point above the
// content or past the last row gives -1.
int CSkinReportView::RowAt(int viewportY) const {
  const int64_t y = int64_t{viewportY} + verticalOffset();
  if (y < 0) return -1;
  const int64_t row = y / rowHeight_;
  return row < RowCount() ? static_cast<int>(row) : -1;
}

// With 100 rows 30 px high, scroll value 45 and a 100 px viewport, first is 45 / 30 = 1 and last
// is (45 + 99) / 30 = 4. An empty model or a zero-height viewport gives -1, -1.
std::pair<int, int> CSkinReportView::VisibleRows() const {
  const int rows = RowCount();
  const int height = viewport()->height();
  if (rows <= 0 || height <= 0) return {-1, -1};
  const int64_t top = verticalOffset();
  const int64_t first = std::max<int64_t>(0, top / rowHeight_);
  const int64_t last = std::min<int64_t>(rows - 1, (top + height - 1) / rowHeight_);
  if (first > last) return {-1, -1};
  return {static_cast<int>(first), static_cast<int>(last)};
}

// The top is clamped to half the int range, so adding a height to it later cannot overflow.
QRect CSkinReportView::RowRect(int row) const {
  const int64_t y = int64_t{row} * rowHeight_ - verticalOffset();
  return QRect(0, static_cast<int>(std::clamp<int64_t>(y, INT_MIN / 2, INT_MAX / 2)), viewport()->width(), rowHeight_);
}

// Returns an empty rect for an index of another model, one below the root, or one in a hidden
// column.
QRect CSkinReportView::visualRect(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != model() || index.parent() != rootIndex() || isColumnHidden(index.column()))
    return {};
  const QRect row = RowRect(index.row());
  return QRect(header_->sectionViewportPosition(index.column()), row.top(), header_->sectionSize(index.column()), rowHeight_);
}

QModelIndex CSkinReportView::indexAt(const QPoint& point) const {
  const int row = RowAt(point.y());
  if (row < 0) return {};
  const int column = header_->logicalIndexAt(point.x());
  if (column < 0) return {};
  return model()->index(row, column, rootIndex());
}

// Content height is capped at INT_MAX. The vertical maximum is content minus viewport height: 10
// rows of 30 px in a 200 px viewport give 100, and content that fits gives 0. The horizontal range
// works the same way from the header's length.
void CSkinReportView::UpdateScrollBars() {
  const int rows = RowCount();
  const int height = viewport()->height();
  const int64_t content = std::min<int64_t>(int64_t{rows} * rowHeight_, INT_MAX);
  QScrollBar* vertical = verticalScrollBar();
  vertical->setSingleStep(rowHeight_);
  vertical->setPageStep(std::max(1, height));
  vertical->setRange(0, static_cast<int>(std::max<int64_t>(0, content - height)));
  const int width = viewport()->width();
  QScrollBar* horizontal = horizontalScrollBar();
  horizontal->setSingleStep(20);
  horizontal->setPageStep(std::max(1, width));
  horizontal->setRange(0, std::max(0, header_->length() - width));
}

void CSkinReportView::updateGeometries() {
  if (header_ != nullptr) {
    if (header_->isHidden()) {
      setViewportMargins(0, 0, 0, 0);
    } else {
      // The header's height is its size hint, kept within its minimum and maximum heights, and is
      // reserved as the viewport's top margin so the header sits just above the rows.
      const int height = std::clamp(header_->sizeHint().height(), header_->minimumHeight(), header_->maximumHeight());
      setViewportMargins(0, height, 0, 0);
      const QRect area = viewport()->geometry();
      header_->setGeometry(area.left(), area.top() - height, area.width(), height);
      // updateGeometries is protected on QHeaderView, so it is reached through the meta-object.
      QMetaObject::invokeMethod(header_, "updateGeometries");
    }
    UpdateScrollBars();
    // The header's offset follows the horizontal scroll value, so its sections line up with the
    // cells under them.
    header_->setOffset(horizontalScrollBar()->value());
  }
  QAbstractItemView::updateGeometries();
}

void CSkinReportView::scrollContentsBy(int dx, int dy) {
  // Keeps the header in step with sideways scrolling.
  if (dx != 0 && header_ != nullptr) header_->setOffset(horizontalScrollBar()->value());
  QAbstractItemView::scrollContentsBy(dx, dy);
}

// Only root indexes of this model are handled, and the scroll bars are refreshed first so the
// range is current. For EnsureVisible with 30 px rows, a 100 px viewport and value 0, row 5's top
// of 150 ends past 100, so the value becomes 150 + 30 - 100 = 80. Every result is clamped to the
// scroll range.
void CSkinReportView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  if (!index.isValid() || index.model() != model() || index.parent() != rootIndex()) return;
  UpdateScrollBars();
  const int64_t top = int64_t{index.row()} * rowHeight_;
  const int64_t height = viewport()->height();
  int64_t value = verticalScrollBar()->value();
  switch (hint) {
    case PositionAtTop:
      value = top;
      break;
    case PositionAtBottom:
      value = top + rowHeight_ - height;
      break;
    case PositionAtCenter:
      value = top - (height - rowHeight_) / 2;
      break;
    case EnsureVisible:
      if (top < value)
        value = top;
      else if (top + rowHeight_ > value + height)
        value = top + rowHeight_ - height;
      break;
  }
  verticalScrollBar()->setValue(static_cast<int>(std::clamp<int64_t>(value, 0, verticalScrollBar()->maximum())));
  // Sideways only as far as the cell needs.
  if (isColumnHidden(index.column())) return;
  const int left = header_->sectionPosition(index.column());
  const int right = left + header_->sectionSize(index.column());
  const int width = viewport()->width();
  int x = horizontalScrollBar()->value();
  // The right edge is brought into view first and the left edge second, so a column wider than the
  // viewport shows its left end.
  if (right - x > width) x = right - width;
  if (left < x) x = left;
  horizontalScrollBar()->setValue(x);
}

// With no current index, the cursor starts at row 0 in the first visual column. A page is the
// number of whole rows the viewport holds, e.g. 100 / 30 = 3, and the row result is clamped to the
// model.
QModelIndex CSkinReportView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers) {
  const int rows = RowCount();
  if (rows <= 0) return {};
  const QModelIndex current = currentIndex();
  const int column = current.isValid() ? current.column() : std::max(0, header_->logicalIndex(0));
  if (!current.isValid()) return model()->index(0, column, rootIndex());
  int row = current.row();
  const int page = std::max(1, viewport()->height() / rowHeight_);
  switch (cursorAction) {
    case MoveUp:
    case MovePrevious:
      --row;
      break;
    case MoveDown:
    case MoveNext:
      ++row;
      break;
    case MovePageUp:
      row -= page;
      break;
    case MovePageDown:
      row += page;
      break;
    case MoveHome:
      row = 0;
      break;
    case MoveEnd:
      row = rows - 1;
      break;
    case MoveLeft:
      // Left and Right scroll by one step (20 px) and leave the current cell where it is.
      horizontalScrollBar()->setValue(horizontalScrollBar()->value() - horizontalScrollBar()->singleStep());
      return current;
    case MoveRight:
      horizontalScrollBar()->setValue(horizontalScrollBar()->value() + horizontalScrollBar()->singleStep());
      return current;
  }
  return model()->index(std::clamp(row, 0, rows - 1), column, rootIndex());
}

int CSkinReportView::horizontalOffset() const { return horizontalScrollBar()->value(); }

int CSkinReportView::verticalOffset() const { return verticalScrollBar()->value(); }

bool CSkinReportView::isIndexHidden(const QModelIndex& index) const { return isColumnHidden(index.column()); }

// The rect is turned into a span of whole rows; a span with no rows selects an empty selection
// with the same command. In row selection every column is taken; otherwise the columns under the
// rect's edges, with edges outside the header widened to the first and last column.
void CSkinReportView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
  if (model() == nullptr || selectionModel() == nullptr) return;
  const QRect area = rect.normalized();
  const int rows = RowCount();
  const int64_t top = int64_t{area.top()} + verticalOffset();
  const int64_t bottom = int64_t{area.bottom()} + verticalOffset();
  const int64_t first = std::max<int64_t>(0, top / rowHeight_);
  const int64_t last = bottom < 0 ? -1 : std::min<int64_t>(rows - 1, bottom / rowHeight_);
  const int columns = model()->columnCount(rootIndex());
  if (first > last || columns <= 0) {
    selectionModel()->select(QItemSelection(), command);
    return;
  }
  int left = 0, right = columns - 1;
  if (selectionBehavior() != SelectRows) {
    left = header_->logicalIndexAt(area.left());
    right = header_->logicalIndexAt(area.right());
    if (left < 0) left = 0;
    if (right < 0) right = columns - 1;
    if (left > right) std::swap(left, right);
  }
  const QItemSelection selection(model()->index(static_cast<int>(first), left, rootIndex()),
                                 model()->index(static_cast<int>(last), right, rootIndex()));
  selectionModel()->select(selection, command);
}

// Each range is cut to the visible rows and becomes one full-width band, so ranges entirely off
// screen add nothing.
QRegion CSkinReportView::visualRegionForSelection(const QItemSelection& selection) const {
  QRegion region;
  const auto [firstShown, lastShown] = VisibleRows();
  if (firstShown < 0) return region;
  for (const QItemSelectionRange& range : selection) {
    if (!range.isValid() || range.parent() != rootIndex()) continue;
    const int first = std::max(range.top(), firstShown);
    const int last = std::min(range.bottom(), lastShown);
    if (first > last) continue;
    const QRect top = RowRect(first);
    region += QRect(0, top.top(), viewport()->width(), (last - first + 1) * rowHeight_);
  }
  return region;
}

void CSkinReportView::UpdateRowOf(const QModelIndex& index) {
  if (!index.isValid() || index.parent() != rootIndex()) return;
  viewport()->update(RowRect(index.row()));
}

// Both the old and new current rows are repainted across the full width.
void CSkinReportView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QAbstractItemView::currentChanged(current, previous);
  // A row is drawn as one: its whole band shows the change.
  UpdateRowOf(previous);
  UpdateRowOf(current);
}

// A reset can change the row count, so geometry and scroll ranges are rebuilt.
void CSkinReportView::reset() {
  QAbstractItemView::reset();
  updateGeometries();
  viewport()->update();
}

// Only insertions under the root change the layout.
void CSkinReportView::rowsInserted(const QModelIndex& parent, int start, int end) {
  QAbstractItemView::rowsInserted(parent, start, end);
  if (parent != rootIndex()) return;
  UpdateScrollBars();
  viewport()->update();
}

// Columns are painted in logical order, each in the header's section rect at its current position;
// hidden columns are skipped.
void CSkinReportView::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem cell = option;
  for (int column = 0; column < header_->count(); ++column) {
    if (isColumnHidden(column)) continue;
    const QModelIndex item = index.siblingAtColumn(column);
    cell.rect = QRect(header_->sectionViewportPosition(column), option.rect.top(), header_->sectionSize(column), option.rect.height());
    itemDelegateForIndex(item)->paint(painter, cell, item);
  }
}

// Nothing is drawn when no row is visible. Rows outside the dirty rect are skipped, and each row
// is passed as its column 0 index.
void CSkinReportView::paintEvent(QPaintEvent* event) {
  const auto [first, last] = VisibleRows();
  if (first < 0) return;
  QPainter painter(viewport());
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  const QRect dirty = event->rect();
  for (int row = first; row <= last; ++row) {
    option.rect = RowRect(row);
    if (!option.rect.intersects(dirty)) continue;
    drawRow(&painter, option, model()->index(row, 0, rootIndex()));
  }
}
