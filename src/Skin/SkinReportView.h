// A flat report view: rows of one height under a header of columns, nothing else. Where a tree
// view lays out every row of its model before it can paint or select one (for a million rows a
// long stall and tens of megabytes of fresh memory), this view computes a row's place from its
// number: showing, scrolling or selecting costs the visible rows only, whatever the model's size.
// Rows are drawn by drawRow, which subclasses override.
#pragma once

#include <QAbstractItemView>
#include <QHeaderView>

#include <utility>

class CSkinReportView : public QAbstractItemView {
  Q_OBJECT
 public:
  explicit CSkinReportView(QWidget* parent = nullptr);
  ~CSkinReportView() override;

  void setModel(QAbstractItemModel* model) override;
  // The header stays a child of the view; the view does not own a header set before.
  void setHeader(QHeaderView* header);
  QHeaderView* header() const { return header_; }

  void setColumnWidth(int column, int width);
  bool isColumnHidden(int column) const;
  // The height of every row (at least 1).
  void SetUniformRowHeight(int height);
  int UniformRowHeight() const { return rowHeight_; }
  // The first and last rows the viewport shows now (-1, -1 when none).
  std::pair<int, int> VisibleRows() const;

  QRect visualRect(const QModelIndex& index) const override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
  QModelIndex indexAt(const QPoint& point) const override;
  void reset() override;

 protected:
  // Paints one row; option.rect spans the row across every column at its scrolled place.
  virtual void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;

  QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
  int horizontalOffset() const override;
  int verticalOffset() const override;
  bool isIndexHidden(const QModelIndex& index) const override;
  void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
  QRegion visualRegionForSelection(const QItemSelection& selection) const override;
  void updateGeometries() override;
  void scrollContentsBy(int dx, int dy) override;
  void paintEvent(QPaintEvent* event) override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

 private:
  int RowCount() const;
  int RowAt(int viewportY) const;
  // The row's band across the viewport's columns (x from the scrolled header's start).
  QRect RowRect(int row) const;
  void UpdateScrollBars();
  void UpdateRowOf(const QModelIndex& index);

  QHeaderView* header_ = nullptr;  // child
  QMetaObject::Connection rowsRemoved_;
  int rowHeight_ = 30;
};
