// The main window's pages are the device page (CDevSelDlg) and the results page (CFdrexDlg).
#include "Dialogs/MainWindowPages.h"

#include "Base/LanguageTable.h"
#include "CkCtrl/DevWnd.h"
#include "Dialogs/DevSelDlg.h"
#include "Dialogs/FdrexDlg.h"
#include "Dialogs/MainDialogOps.h"
#include "Dialogs/ProgressDlg.h"
#include "Skin/SkinButtons.h"

namespace {

// Forwards each device-page operation one-to-one to a CDevSelDlg.
class DevicePage : public MainDevicePage {
 public:
  // The dialog is created with the main window as its Qt parent, so destroying this adapter does
  // not delete the widget; `ops` must outlive the page.
  DevicePage(QWidget* parent, MainDialogOps& ops) : page_(new CDevSelDlg(parent)) { page_->SetMainDialogOps(&ops); }
  QWidget* Widget() override { return page_; }
  void SetScanStateWord(ScanState* word) override { page_->SetScanStateWord(word); }
  // The mode is set first so that ApplyPageOptions sees it, and layout comes last, after the
  // options.
  void Prepare(int mode) override {
    page_->SetRecoveryMode(mode);
    page_->ApplyPageOptions();
    page_->Panel()->Layout();
  }
  void RefreshDevices() override { page_->RefreshDevices(); }
  void RebuildPanel() override { page_->RebuildPanel(); }
  void ClearPanel() override { page_->ClearPanel(); }
  void RepaintPanel() override { page_->Panel()->update(); }
  void LayOut() override { page_->LayOut(); }
  bool IsShown() const override { return page_->IsShown(); }
  void SetShown(bool shown) override { page_->SetShown(shown); }
  bool RefreshPending() const override { return page_->RefreshPending(); }
  void SetRefreshPending(bool pending) override { page_->SetRefreshPending(pending); }

 private:
  CDevSelDlg* page_;  // owned by the main window
};

class ResultsPage : public MainResultsPage {
 public:
  // Only a pointer to `store` is handed on, so the store must outlive the page.
  ResultsPage(QWidget* parent, MainDialogOps& ops, FoundFileStore& store) : page_(new CFdrexDlg(&store, parent)) {
    page_->SetMainDialogOps(&ops);
  }
  QWidget* Widget() override { return page_; }
  ScanState& ScanStateWord() override { return page_->ScanStateWord(); }
  // The page state and view mode are set before the scan display begins.
  void BeginScan() override {
    page_->SetPageState(1);
    page_->SetViewMode(-2);
    page_->BeginScanDisplay();
  }
  void SetHint(const QString& text) override { page_->SetHintText(text); }
  void OnScanOrganizing() override { page_->OnScanOrganizing(); }
  void OnScanFinished() override { page_->OnScanFinished(); }
  void OnScanNotStarted() override { page_->OnScanNotStarted(); }
  void OnFirstResults() override { page_->OnFirstResults(); }
  void OnBack() override { page_->OnBack(); }
  // Only relabels the pause button from the language text; the scan state word is not touched
  // here.
  void OnScanResumed() override {
    page_->ProgressPane()->PauseButton()->setText(QString::fromStdU16String(GetLangText(u"PauseScan")));
  }

 private:
  CFdrexDlg* page_;  // owned by the main window
};

}  // namespace

MainWindowPageMakers RealMainWindowPages(FoundFileStore& store) {
  MainWindowPageMakers makers;
  makers.device = [](QWidget* parent, MainDialogOps& ops) { return std::make_unique<DevicePage>(parent, ops); };
  // `store` is captured by reference, so it must outlive the makers and every results page they
  // make; the device maker captures nothing.
  makers.results = [&store](QWidget* parent, MainDialogOps& ops) {
    return std::make_unique<ResultsPage>(parent, ops, store);
  };
  return makers;
}
