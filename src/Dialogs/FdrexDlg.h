// The results page: the scan's progress pane, the five found-file views (folders, search results,
// by type, by creation date, by modification date), the view and style buttons, the device text,
// the selection text and the Back, Recover and video-help buttons. It goes through four page
// states: 0 not used yet, 1 scanning (the progress pane alone, centred), 2 scanning with first
// results (the pane at the top, the views below), 3 finished (views only).
#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Dialogs/Templates.h"
#include "Skin/SkinDialog.h"

class CBmpButton;
class CFdrDlg;
class CScanProgressDlg;
class CSkinButton;
class CTransparentStatic;
class MainDialogOps;
class StoreReader;
struct FileFilter;
struct FoundFileStore;


// Where the results page puts its parts for a client of W x H.
struct ResultsLayout {
  QRect pane;                       // the progress pane
  QRect views;                      // every view
  std::array<QRect, 5> viewButtons; // 1106, 1107, 1110, 1108, 1109
  QRect deviceText;
  QRect detailStyle, thumbStyle;    // 1113, 1114
  bool styleButtonsShown = false;
  QRect selection, recover, back, help;  // 1050, 1011, 1000, 1001
  bool helpShown = false;
};
// The view buttons are at least 120 px wide, wider where their labels need it (`buttonWidths`, in
// the order of viewButtons), 5 px apart. The Back, Recover and video-help buttons stand in one row
// on the page's bottom strip.
ResultsLayout ResultsLayoutFor(int w, int h, uint32_t pageState, int paneTop, int rowTop, bool classifyGate,
                               const std::array<int, 5>& buttonWidths = {120, 120, 120, 120, 120});

// Whether the fragment-candidate report goes out: c candidates of t (c >= 4 and c >= t / 2).
bool ShouldReportFragmentCandidates(uint32_t candidates, uint32_t total);

// What the page calls outside itself; tests replace the hooks and record the calls.
struct ResultsPageHooks {
  // The filter dialog on a copy of the filter: true on OK with the edited filter in `filter`.
  // Default: the filter dialog CFileFilterSetDlg.
  std::function<bool(QWidget* parent, FileFilter& filter)> filterDialog;
  // The recovery of the checked files. Default: RecoverSelectedFiles.
  std::function<void(FoundFileStore& store, uint32_t count, uint64_t bytes)> recoverSelected;
};
ResultsPageHooks& TheResultsPageHooks();
void ResetResultsPageHooks();

class CFdrexDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  // store: the application's store (not owned).
  CFdrexDlg(FoundFileStore* store, QWidget* parent = nullptr);
  ~CFdrexDlg() override;

  void SetMainDialogOps(MainDialogOps* ops) { ops_ = ops; }

  // The operations a scan uses, in order.
  void SetPageState(uint32_t state);
  void SetViewMode(int32_t view);
  void BeginScanDisplay();
  // WM_FIRST_RESULTS: the page goes to state 2, only from state 1 (a scan running without
  // results shown yet).
  void OnFirstResults();
  void OnScanOrganizing();
  void OnScanFinished();
  // WM_SCAN_NOT_STARTED: the pane's buttons go, and the page goes back to the device page once the
  // reader that sent it has been answered.
  void OnScanNotStarted();
  void OnBack();
  void OnRecover();
  void OnSearch();
  void ShowThumbnailView();
  void ShowDetailView();
  // A view button (-2, 0, 1, 2).
  void OnViewButton(int32_t view);
  void SetHintText(const QString& text);
  // Lays the page out for its client size.
  void LayOut() { OnSkinSize(width(), height()); }

  std::atomic<uint32_t>& ScanStateWord();
  CScanProgressDlg* ProgressPane() const { return pane_; }
  CFdrDlg* View(int32_t view) const;
  uint32_t PageState() const { return pageState_; }
  int32_t ViewMode() const { return viewMode_; }
  uint32_t SelectedCount() const { return selectedCount_; }
  uint64_t SelectedBytes() const { return selectedBytes_; }

 protected:
  void OnDrawSkin(QPainter& painter) override;
  void OnSkinSize(int cx, int cy) override;

 private:
  int64_t OnStoreMessage(uint32_t msg, uint64_t wParam, int64_t lParam);
  void UpdateSelection();
  void ShowResultControls(bool show);
  void ShowViewOnly(int32_t view);
  void VideoReport();

  FoundFileStore* store_ = nullptr;  // not owned
  MainDialogOps* ops_ = nullptr;     // not owned
  std::unique_ptr<StoreReader> reader_;
  int32_t viewMode_ = 3;
  uint32_t selectedCount_ = 0;
  uint64_t selectedBytes_ = 0;
  uint32_t pageState_ = 0;
  int paneHeight_ = 60;
  int paneTop_ = 0;
  int rowTop_ = 5;
  CTransparentStatic* deviceText_ = nullptr;  // child
  CScanProgressDlg* pane_ = nullptr;          // child
  std::array<CFdrDlg*, 5> views_{};           // children: -2, -1, 0, 1, 2
  CSkinButton* byPath_ = nullptr;             // 1106, child
  CSkinButton* search_ = nullptr;             // 1109, child
  CSkinButton* byType_ = nullptr;             // 1107, child
  CSkinButton* byCreated_ = nullptr;          // 1110, child
  CSkinButton* byModified_ = nullptr;         // 1108, child
  CSkinButton* accessTime_ = nullptr;         // 1111, child, never shown
  CBmpButton* help_ = nullptr;                // 1001, child
  CBmpButton* back_ = nullptr;                // 1000, child
  CBmpButton* recover_ = nullptr;             // 1011, child
  CTransparentStatic* selection_ = nullptr;   // 1050, child
  CBmpButton* detailStyle_ = nullptr;         // 1113, child
  CBmpButton* thumbStyle_ = nullptr;          // 1114, child
};
