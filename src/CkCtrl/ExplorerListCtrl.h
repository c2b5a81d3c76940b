// The detail list of the results page: the children of one folder, view node or volume root of
// the found-file store, one row per found file or folder with its name, size and times, a check
// box, an icon by file type, sorting by column and a context menu.
//
// The list keeps only the id of each row; cells are resolved from the store when they are drawn,
// so a folder of a million files costs four bytes a row. Sorting runs on a worker over a copy of
// the ids and is applied only when the list still shows the same rows; carved files announced one
// by one are appended in batches.
#pragma once

#include <QAbstractTableModel>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "CkCtrl/StoreListener.h"
#include "Skin/SkinList.h"

class CExplorerListCtrl;
class QMenu;

// The size column's text: "      0 KB", "      1 KB" below 1 KiB, else the KiB count rounded at
// 500 bytes, right-aligned in seven characters (wider for sizes above 9,999,999 KB).
std::u16string FormatListSizeText(uint64_t size);

// The list's model: as many rows as the list has ids, four columns, texts from the list.
class ExplorerListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit ExplorerListModel(CExplorerListCtrl* list);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  void BeginReset() { beginResetModel(); }
  void EndReset() { endResetModel(); }
  void BeginAppend(int first, int last) { beginInsertRows(QModelIndex(), first, last); }
  void EndAppend() { endInsertRows(); }
  void RowsChanged();

 private:
  CExplorerListCtrl* list_;  // not owned: the list that owns this model
};

class CExplorerListCtrl : public CSkinListCtrl {
  Q_OBJECT
 public:
  // Context menu commands.
  enum Command : int {
    kCmdRename = 1232,
    kCmdShowIcon = 1234,
    kCmdOpen = 1236,
    kCmdRecover = 1237,
    kCmdPreview = 1238,
  };
  static constexpr int kNameColumn = 0;
  static constexpr size_t kAutoSortLimit = 10000;  // rows from this count on are not sorted on load
  static constexpr size_t kRowsPerSortMinute = 10000;
  static constexpr int kAppendDelayMs = 100;

  explicit CExplorerListCtrl(QWidget* parent = nullptr);
  ~CExplorerListCtrl() override;

  // Binds the store, sets up the skin, icons and columns and registers the list as a listener.
  void Init(FoundFileStore* store);
  void SetViewMode(int32_t mode) { viewMode_ = mode; }
  int32_t ViewMode() const { return viewMode_; }

  // The store's messages (what the bridge hands to the list).
  int64_t OnStoreMessage(uint32_t msg, uint64_t wParam, int64_t lParam);

  void LoadItems();
  void AppendNewItems();
  // Every row deleted with its row data (a new scan starts).
  void DeleteAllItems();
  void SortByColumn(int column);

  // Cell texts and the icon index of a row (empty when the row does not resolve).
  QString CellText(int row, int column) const;
  int GetIconIndex(const std::u16string& name, bool folder);
  void OnCommand(int command);
  // The context menu for the right-clicked id (built, not shown).
  QMenu* BuildContextMenu(bool folder);

  const std::vector<uint32_t>& RowIds() const { return rows_; }
  uint32_t ShownAddress() const { return address_; }
  uint32_t ShownFolder() const { return folderId_; }
  int SortColumn() const { return sortColumn_; }
  bool SortAscending() const { return sortAscending_; }
  int32_t RightClickedId() const { return rightClickedId_; }
  void SetRightClickedId(int32_t id) { rightClickedId_ = id; }
  const std::vector<std::u16string>& IconKeys() const { return iconKeys_; }
  UiTargetId Target() const { return reader_.Target(); }

 signals:
  // A sort's result reached the rows (or was refused: applied false).
  void SortFinished(bool applied);
  // The rows were appended to.
  void RowsAppended();
  // The menu's "ShowIcon": the results page shows thumbnails in every view.
  void ThumbnailViewRequested();

 protected:
  void DrawItem(QPainter& painter, const QStyleOptionViewItem& option, int row) const override;
  void DrawCellImage(QPainter& painter, int row) const override;
  void OnCheckBoxHit(int row) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  friend class ExplorerListModel;
  struct RowCells {
    std::array<QString, 4> text;
    int icon = -1;
    uint32_t check = 0;
  };
  struct SortJob {
    std::thread worker;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Fills the cells of the row's id when the store can be read now; false otherwise. The
  // caller holds the store (a Hold or a readable TryHold).
  const RowCells* ResolveRow(uint32_t id) const;
  // The cells to draw: resolved now when the store is readable, else the ones drawn last.
  const RowCells* CellsForPaint(int row) const;
  void FetchChildren(std::vector<uint32_t>& out) const;  // caller holds the store
  void StartSort(int column, bool ascending, bool waited);
  void ApplySort(uint64_t generation, int column, bool ascending, bool ok, std::vector<uint32_t> sorted, bool waited);
  void JoinFinishedSorts(bool all);
  void ScheduleAppend();
  // Whether (address, id) resolves now (filter mode: only matching records); folder tells its kind.
  bool IsPresent(int32_t id, bool* folder, std::u16string* name);
  void ResetRows(std::vector<uint32_t> rows);

  ExplorerListModel* model_;  // child
  mutable StoreReader reader_;
  std::vector<uint32_t> rows_;
  // Memory of earlier fetches of children, reused by the next one (its contents mean nothing).
  std::vector<uint32_t> spare_;
  int32_t viewMode_ = kViewModeFolders;
  int sortColumn_ = -1;
  bool sortAscending_ = true;
  std::vector<std::u16string> iconKeys_;
  uint32_t address_ = 0;
  uint32_t folderId_ = 5;
  int32_t rightClickedId_ = -1;
  bool checkPictures_ = false;
  // Grows whenever the rows change or a sort is asked for: a sort result of an older generation
  // is dropped.
  uint64_t generation_ = 0;
  std::vector<SortJob> sorts_;
  QTimer appendTimer_;
  // Cells last drawn per id, shown while a worker holds the store.
  mutable std::unordered_map<uint32_t, RowCells> drawn_;
  mutable bool paintReadable_ = false;
};
