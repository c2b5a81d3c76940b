// One found-files view of the results page: the folder tree on the left and, on the right, the
// detail list or the thumbnail list, with a splitter between them. Its frame opens its top edge
// under the view button of its view, like a tab.
#pragma once

#include <cstdint>

#include "Dialogs/Templates.h"
#include "Skin/SkinDialog.h"

class CExplorerListCtrl;
class CExplorerTreeCtrl;
class CPicListCtrl;
class QFrame;
struct FoundFileStore;


// The splitter: the tree's width at the start, the margin of the drag area, and the width the
// list keeps at least.
constexpr int kDefaultTreeWidth = 330;
constexpr int kSplitterMargin = 10;
constexpr int kMinListWidth = 100;

// The view-button slot of a view (folders 0, search 4, view v at v + 1), and whether the pane
// opens its top edge there: every view when the classification views are on, else only the
// folder view.
int ViewTabSlot(int32_t view);
bool OpensTopEdge(int32_t view, bool classifyViewsOn);
// The tree width after a splitter released at client x in a pane `clientWidth` wide: x when it
// lies at least three quarters of the margin from either edge and leaves the list its minimum,
// else the width it had.
int TreeWidthAfterDrag(int releaseX, int clientWidth, int treeWidth);

class CFdrDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  // store: the application's store (not owned).
  CFdrDlg(FoundFileStore* store, QWidget* parent = nullptr);
  ~CFdrDlg() override;

  // The view shown (-2 folders, -1 search results, 0 to 2 the classification views), told to the
  // tree, the list and the thumbnail list too.
  void SetView(int32_t view);
  int32_t View() const { return view_; }
  // Empties the tree, the list and the thumbnails for a new scan.
  void ClearView();
  // The thumbnail list or the detail list on the right.
  void ShowThumbnails(bool thumbnails);
  // The tree, the list and the thumbnails are disabled while the store is rebuilt.
  void SetViewsEnabled(bool enabled);

  int TreeWidth() const { return treeWidth_; }
  bool Dragging() const { return dragging_; }
  bool DragLineShown() const;
  bool OnSplitter(QPoint client) const;

  CExplorerTreeCtrl* Tree() const { return tree_; }
  CExplorerListCtrl* List() const { return list_; }
  CPicListCtrl* Thumbnails() const { return thumbs_; }

 protected:
  void OnDrawSkin(QPainter& painter) override;
  void OnSkinSize(int cx, int cy) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  FoundFileStore* store_ = nullptr;  // not owned
  CExplorerTreeCtrl* tree_ = nullptr;  // child
  CExplorerListCtrl* list_ = nullptr;  // child
  CPicListCtrl* thumbs_ = nullptr;     // child
  // The line that follows the mouse while the splitter is dragged: a child drawn above the
  // others, never on the screen itself.
  QFrame* dragLine_ = nullptr;  // child
  int32_t view_ = -2;
  int treeWidth_ = kDefaultTreeWidth;
  bool dragging_ = false;
};
