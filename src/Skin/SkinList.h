// The skinned report list: a header painted from a stretched picture with sort and separator
// icons (CSkinHeaderCtrl), and a list of uniform rows in the theme's colours with a hover row,
// optional check boxes and row icons (CSkinListCtrlBase, whose rows CSkinListCtrl draws).
// The geometry works on whatever model the view shows, so a list of a model of its own (rows
// resolved on demand) keeps the rows, check boxes and header of the skin.
#pragma once

#include <QHeaderView>
#include <QIcon>
#include <QStandardItemModel>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "Skin/DrawnText.h"
#include "Skin/SkinDraw.h"
#include "Skin/SkinReportView.h"

class CSkinHeaderCtrl : public QHeaderView, public CDrawnTextSource {
  Q_OBJECT
 public:
  explicit CSkinHeaderCtrl(QWidget* parent = nullptr);
  // The sort icons (resources 236 ascending, 243 descending).
  bool LoadHeaderIcons();
  bool LoadBackground(unsigned id);
  void SetSeparatorIcon(const QIcon& icon);
  void SetSortColumn(int column, bool ascending);
  int SortColumn() const { return sortColumn_; }
  void SetTextColour(uint32_t ref);
  // The height never shrinks once laid out higher; ResetMinimumHeight starts over.
  void ResetMinimumHeight() { minimumHeight_ = 0; }
  int MinimumHeight() const { return minimumHeight_; }
  QSize sizeHint() const override;
  // Where the sort icon of a section (x, width) stands, or an empty rectangle when it has no room.
  QRect SortIconRect(int sectionX, int sectionWidth) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  CStretchDC background_;
  bool rendered_ = false;
  QIcon separatorIcon_;
  QIcon ascendingIcon_;
  QIcon descendingIcon_;
  mutable int minimumHeight_ = 0;
  uint32_t textColour_ = 0x37342F;
  int sortColumn_ = -1;
  bool sortAscending_ = true;
};

// The record a row carries for the list's own use (GetRowData); the list owns it.
struct ListRowData {
  bool disabled = false;
};

class CSkinListCtrlBase : public CSkinReportView, public CDrawnTextSource {
  Q_OBJECT
 public:
  explicit CSkinListCtrlBase(QWidget* parent = nullptr);
  ~CSkinListCtrlBase() override;

  CSkinHeaderCtrl* Header() const { return header_; }
  void ApplyTheme();
  void SetRowHeight(int height);
  int RowHeight() const { return UniformRowHeight(); }
  // Keeps the selection colour of a focused list while the list has no focus.
  void SetShowSelectionAlways(bool on);
  // Makes the row icon list (20-px icons); true once it exists.
  bool InitSkin(bool withImageLists);
  bool HasImageLists() const { return imageLists_; }
  int AddIcon(const QIcon& icon);

  // Check boxes before the first column's label, drawn from five images: 0 unchecked, 1 checked,
  // 2 third state, 3 and 4 unchecked and checked on rows without a row record.
  void SetCheckBoxes(bool on);
  bool LoadCheckImages(const std::array<unsigned, 5>& resourceIds);
  // The check box of a row, the same rectangle for drawing and for clicks.
  QRect CheckBoxRect(int row) const;
  // One of the five check images (empty when not loaded).
  const CBitmapDC& CheckImage(int image) const { return checkImages_[static_cast<size_t>(std::clamp(image, 0, 4))]; }
  // The first column's label: where its text begins (after the check box and the icon).
  QRect LabelRect(int row, int column) const;

  // The item interface of a report list.
  int InsertColumn(int column, const QString& heading, int width);
  int InsertItem(int row, const QString& text);
  bool SetItemText(int row, int column, const QString& text);
  QString GetItemText(int row, int column) const;
  int GetItemCount() const;
  bool DeleteItem(int row);
  void DeleteAllItems();
  void SetItemData(int row, qint64 data);
  qint64 GetItemData(int row) const;
  int GetCheck(int row) const;
  void SetCheck(int row, bool checked);
  // The first selected row, or -1.
  int GetSelectedItem() const;
  void SelectItem(int row);
  int HoverRow() const { return hoverRow_; }

  // The row's record, made and attached when it has none; null for a row that does not exist.
  ListRowData* GetRowData(int row);
  void DeleteAllRowData();

 signals:
  void CheckChanged(int row, bool checked);

 protected:
  // Draws the row's check box (the default for lists with check boxes).
  virtual void DrawCellImage(QPainter& painter, int row) const;
  // A click hit the drawn check box of the row: the default toggles the row's own check.
  virtual void OnCheckBoxHit(int row);
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  virtual void DrawItem(QPainter& painter, const QStyleOptionViewItem& option, int row) const = 0;

  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

  QColor RowBackground(int row, bool selected) const;
  ListRowData* ExistingRowData(int row) const;
  const QIcon* SmallIcon(int image) const;
  bool IsRowSelected(int row) const;
  // Frees a record whose row is gone.
  void ReleaseRowData(ListRowData* record);
  void UpdateRow(int row);
  // Acts on a press on a row's check box; false when the point is not on one.
  bool HitCheckBox(QPoint point);

 private:

  QStandardItemModel* model_;  // child
  CSkinHeaderCtrl* header_;    // child
  uint32_t oddRow_ = 0xFAFAFA, evenRow_ = 0xFFFFFF, focusedSelection_ = 0xCCEFFF, unfocusedSelection_ = 0xF9E4CF;
  uint32_t hover_ = 0xEFEFEF, rowText_ = 0x37342F, selectedText_ = 0, border_ = 0xCFCCCA;
  bool imageLists_ = false;
  int hoverRow_ = -1;
  bool showSelectionAlways_ = false;
  bool checkBoxes_ = false;
  std::array<CBitmapDC, 5> checkImages_;
  int checkBoxOffset_ = -14;
  std::vector<std::unique_ptr<ListRowData>> rowRecords_;
  std::vector<QIcon> smallIcons_;
};

class CSkinListCtrl : public CSkinListCtrlBase {
  Q_OBJECT
 public:
  explicit CSkinListCtrl(QWidget* parent = nullptr);
  // Deletes the row and frees its record.
  bool DeleteItemWithData(int row);

 protected:
  void DrawItem(QPainter& painter, const QStyleOptionViewItem& option, int row) const override;
};
