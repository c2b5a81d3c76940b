// The thumbnail view of the results: the children of one folder, view node or volume root, each
// drawn as a 126 x 170 cell with its thumbnail (or icon), a check box and its name, in a wrapping
// list of uniform cells.
//
// The model keeps one record id per row and nothing else; cells resolve their record when they
// are painted. Painting never waits for the store's lock: it reads under a try-lock and, while a
// worker holds the lock, draws what it read last (or nothing) and tries again 50 ms later.
// Thumbnails are asked for as cells are drawn and the cell is drawn again when the store posts
// that the thumbnail is ready.
#pragma once

#include <QAbstractListModel>
#include <QImage>
#include <QListView>
#include <QStyledItemDelegate>
#include <QTimer>

#include <cstdint>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "CkCtrl/StoreListener.h"
#include "FoundFiles/FoundFileStore.h"
#include "Recover/PreviewMakers.h"
#include "Skin/DrawnText.h"
#include "Skin/SkinDraw.h"

class QMenu;
struct PreviewService;

constexpr int kPicCellWidth = 126;
constexpr int kPicCellHeight = 170;

// Context menu commands.
constexpr uint32_t kCmdPicRename = 1232;
constexpr uint32_t kCmdPicShowDetail = 1235;
constexpr uint32_t kCmdPicOpen = 1236;
constexpr uint32_t kCmdPicRecover = 1237;
constexpr uint32_t kCmdPicPreview = 1238;

// The rows: one record or view-node id each.
class PicListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  const std::vector<uint32_t>& Ids() const { return ids_; }
  void Reset(std::vector<uint32_t> ids);
  void Append(const std::vector<uint32_t>& more);

 private:
  std::vector<uint32_t> ids_;
};

class CPicListCtrl;

class PicCellDelegate : public QStyledItemDelegate {
 public:
  explicit PicCellDelegate(CPicListCtrl* list);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return QSize(kPicCellWidth, kPicCellHeight);
  }

 private:
  CPicListCtrl* list_;  // not owned: the list owns the delegate
};

class CPicListCtrl : public QListView, public CDrawnTextSource {
  Q_OBJECT
 public:
  explicit CPicListCtrl(QWidget* parent = nullptr);
  ~CPicListCtrl() override;

  // Binds the list to the store, loads the check images and registers the list as a listener of
  // the store (when a message bridge is installed). The owner calls it once.
  void InitImageList(FoundFileStore* store);
  // The preview service that makes the thumbnails (the application's unless replaced).
  void SetPreviewService(PreviewService* service) { previewService_ = service; }
  // -2 folders, -1 filter results, 0 to 2 the view trees.
  void SetViewMode(int32_t mode) { viewMode_ = mode; }
  int32_t ViewMode() const { return viewMode_; }
  // Shows the folder (address, id) without waiting for a message.
  void ShowFolder(uint32_t address, uint32_t id);

  // The shown folder's visible children, sorted by name. From kInlineSortLimit children on, the
  // rows show in the store's order at once and are sorted by name on a worker, then replaced
  // unless another folder was loaded meanwhile.
  void LoadItems();
  // Every item deleted (a new scan starts); the list shows nothing until a folder is chosen.
  void DeleteAllItems();
  static constexpr size_t kInlineSortLimit = 10000;
  // Appends the shown folder's children that are not shown yet, in the store's order.
  void AppendNewItems();

  // The store's messages (run on the UI thread by the bridge).
  int64_t HandleStoreMessage(uint32_t msg, uint64_t wParam, int64_t lParam);

  UiTargetId Target() const { return target_; }
  FoundFileStore* Store() const { return store_; }
  uint32_t ShownAddress() const { return shownAddress_; }
  uint32_t ShownFolderId() const { return shownFolderId_; }
  const std::vector<uint32_t>& Ids() const { return model_->Ids(); }
  int VisibleCount() const { return visibleCount_; }
  int FirstVisibleItem() const { return firstVisible_; }
  int32_t RightClickedId() const { return rightClickedId_; }
  // How many cells a ready thumbnail made the list draw again.
  int PreviewRedraws() const { return previewRedraws_; }
  // (client height / 170 + 2) x (client width / 126).
  static int VisibleCountFor(QSize client);
  // The check box of the cell at `cell`'s top-left.
  static QRect CheckHitRect(const QRect& cell);

  // The context menu for the item under `pos` (viewport coordinates), as it is shown.
  std::unique_ptr<QMenu> BuildContextMenu(QPoint pos);
  void RunMenuCommand(uint32_t command);

 signals:
  // The menu's "ShowDetail": the results page shows the detail list in every view.
  void DetailViewRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  friend class PicCellDelegate;

  // What a cell shows of its record, read under the store's lock.
  struct CellFacts {
    bool present = false;
    std::u16string name;
    uint32_t kind = 0;
    uint32_t checkState = 0;
    uint32_t filesBelow = 0;
    uint32_t previewStatus = 0;
  };
  struct DecodedThumbnail {
    SharedPacket packet;
    QImage image;
  };

  void DrawIconItem(QPainter& painter, const QRect& cell, int row);
  // False when the store is busy (nothing read).
  bool ReadCell(uint32_t id, CellFacts& facts);
  void DrawThumbnail(QPainter& painter, const QRect& frame, uint32_t id, const SharedPacket& packet);
  // Paints again once the store's lock is free.
  void RetryPaintLater();
  void ScheduleAppend();
  void StartSort(std::vector<uint32_t> ids);
  void ApplySort(uint64_t generation, bool ok, std::vector<uint32_t> sorted);
  void JoinFinishedSorts(bool all);

  struct SortJob {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  FoundFileStore* store_ = nullptr;  // not owned
  PreviewService* previewService_ = nullptr;  // not owned; null: the application's
  PicListModel* model_;               // owned by Qt (child)
  int32_t viewMode_ = kViewModeFolders;
  uint32_t shownAddress_ = 0;
  uint32_t shownFolderId_ = kRootFolderId;
  int firstVisible_ = 0;
  int visibleCount_ = 0;
  int32_t rightClickedId_ = -1;
  int previewRedraws_ = 0;
  UiTargetId target_ = 0;
  HiddenPaneMessages* waiting_ = nullptr;  // child: the store messages held while out of sight
  UiBridge* bridge_ = nullptr;  // not owned: the bridge the target is registered with
  CBitmapDC checkImages_[3];
  // What was read of the drawn cells, for paints while the store is busy.
  std::unordered_map<uint32_t, CellFacts> facts_;
  std::unordered_map<uint32_t, DecodedThumbnail> thumbnails_;
  // Counts the loads; a sort of an earlier load is dropped.
  uint64_t loadGeneration_ = 0;
  std::vector<SortJob> sorts_;
  QTimer retryTimer_;
  QTimer appendTimer_;
};
