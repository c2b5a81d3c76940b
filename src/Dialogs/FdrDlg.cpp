/*
 * Builds one found-files pane: the folder tree on the left and, stacked in one rectangle on the
 * right, the detail and thumbnail lists, with one of the two visible. treeWidth_ drives the
 * layout, and a splitter drag changes it. A left press in the tree-list gap sets dragging_, moves
 * put the drag line under the mouse, and the release passes the line's centre to
 * TreeWidthAfterDrag and lays the pane out again.
 */
#include "Dialogs/FdrDlg.h"

#include <QFrame>
#include <QMouseEvent>
#include <QPainter>

#include "Base/ConfigStore.h"
#include "CkCtrl/ExplorerListCtrl.h"
#include "CkCtrl/ExplorerTreeCtrl.h"
#include "CkCtrl/PicListCtrl.h"
#include "Dialogs/Templates.h"
#include "FoundFiles/ClassifyViews.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinDraw.h"

namespace {
constexpr uint32_t kFrameRef = 0xCFCCCA;
constexpr uint32_t kDragLineRef = 0x808080;
}  // namespace

int ViewTabSlot(int32_t view) {
  if (view == -2) return 0;
  if (view == -1) return 4;
  return view + 1;
}

bool OpensTopEdge(int32_t view, bool classifyViewsOn) { return classifyViewsOn || view == -2; }

// edge is 10 * 3 / 4 = 7. The 15 is the list's gap plus its right margin, so clientWidth -
// releaseX - 15 is the new list width. In an 800-wide pane, a release at 600 gives 600 (list 185),
// and one at 700 keeps the old width (list 85).
int TreeWidthAfterDrag(int releaseX, int clientWidth, int treeWidth) {
  const int edge = kSplitterMargin * 3 / 4;
  if (releaseX < edge || releaseX > clientWidth - edge) return treeWidth;
  if (clientWidth - releaseX - 15 < kMinListWidth) return treeWidth;
  return releaseX;
}

CFdrDlg::CFdrDlg(FoundFileStore* store, QWidget* parent)
    : CSkinChildDialog(FindDialogTemplate(kViewPaneTemplate)->dialog, parent), store_(store) {
  NameDialogWindow(this, kViewPaneTemplate);
  tree_ = new CExplorerTreeCtrl(this);
  list_ = new CExplorerListCtrl(this);
  thumbs_ = new CPicListCtrl(this);
  SetControlId(tree_, 1002);
  SetControlId(list_, 1003);
  SetControlId(thumbs_, 1004);
  tree_->Init(store_);
  list_->Init(store_);
  thumbs_->InitImageList(store_);
  ShowThumbnails(MovFragRecoveryEnabled.load() == 0);

  dragLine_ = new QFrame(this);
  dragLine_->setAutoFillBackground(true);
  QPalette palette = dragLine_->palette();
  palette.setColor(QPalette::Window, ColorFromRef(kDragLineRef));
  dragLine_->setPalette(palette);
  // Mouse events pass through the line, so a drag's moves and release keep reaching this pane even
  // with the line under the cursor.
  dragLine_->setAttribute(Qt::WA_TransparentForMouseEvents);
  dragLine_->hide();
  setMouseTracking(true);
  OnSkinSize(width(), height());
}

CFdrDlg::~CFdrDlg() = default;

void CFdrDlg::SetView(int32_t view) {
  view_ = view;
  tree_->SetViewMode(view);
  list_->SetViewMode(view);
  thumbs_->SetViewMode(view);
  update();
}

void CFdrDlg::ClearView() {
  tree_->clear();
  list_->DeleteAllItems();
  thumbs_->DeleteAllItems();
  dragging_ = false;
  dragLine_->hide();
}

void CFdrDlg::ShowThumbnails(bool thumbnails) {
  thumbs_->setVisible(thumbnails);
  list_->setVisible(!thumbnails);
}

void CFdrDlg::SetViewsEnabled(bool enabled) {
  tree_->setEnabled(enabled);
  list_->setEnabled(enabled);
  thumbs_->setEnabled(enabled);
}

bool CFdrDlg::DragLineShown() const { return !dragLine_->isHidden(); }

void CFdrDlg::OnSkinSize(int w, int h) {
  // Nothing is laid out until the thumbnail list, the last view made, exists.
  if (thumbs_ == nullptr) return;
  // At 800 x 500 with a 330 tree: the tree sits at (5, 5, 330, 490), the lists at (340, 5, 445,
  // 490), and the splitter gap at x 335 to 339.
  tree_->setGeometry(5, 5, treeWidth_, std::max(0, h - 10));
  const QRect right(treeWidth_ + 10, 5, std::max(0, w - treeWidth_ - 15), std::max(0, h - 10));
  list_->setGeometry(right);
  thumbs_->setGeometry(right);
}

void CFdrDlg::OnDrawSkin(QPainter& painter) {
  painter.setPen(QPen(ColorFromRef(kFrameRef), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(0, 0, width() - 1, height() - 1);
  if (OpensTopEdge(view_, AreViewsEnabled())) {
    const int slot = ViewTabSlot(view_);
    painter.setPen(QPen(Qt::white, 1));
    // For slot 2 this clears x 266 to 384 of the frame's top border.
    painter.drawLine(slot * 125 + 16, 0, slot * 125 + 134, 0);
  }
}

bool CFdrDlg::OnSplitter(QPoint p) const {
  const int left = tree_->geometry().right() + 1;
  const int right = list_->geometry().left();
  return p.x() >= left && p.x() < right && p.y() >= 5 && p.y() < height();
}

void CFdrDlg::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && OnSplitter(event->position().toPoint())) {
    dragging_ = true;
    setCursor(Qt::SizeHorCursor);
  }
  CSkinChildDialog::mousePressEvent(event);
}

void CFdrDlg::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  if (!dragging_) {
    if (OnSplitter(p)) setCursor(Qt::SizeHorCursor);
    else unsetCursor();
  } else if (rect().adjusted(kSplitterMargin, kSplitterMargin, -kSplitterMargin, -kSplitterMargin).contains(p)) {
    setCursor(Qt::SizeHorCursor);
    // The line is 5 wide starting at x - 2, so the release recovers x as left + 2.
    dragLine_->setGeometry(p.x() - 2, 3, 5, std::max(0, height() - 7));
    dragLine_->show();
    dragLine_->raise();
  }
  CSkinChildDialog::mouseMoveEvent(event);
}

void CFdrDlg::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // A press with no move shows no line and keeps the width.
    if (dragging_ && DragLineShown()) {
      const int x = dragLine_->geometry().left() + 2;
      const int width = TreeWidthAfterDrag(x, this->width(), treeWidth_);
      if (width != treeWidth_) {
        treeWidth_ = width;
        OnSkinSize(this->width(), height());
      }
    }
    dragLine_->hide();
    dragging_ = false;
    unsetCursor();
  }
  CSkinChildDialog::mouseReleaseEvent(event);
}
