// Until the device page and the results page have dialogs of their own, the main window hosts
// what stands for them here: the device panel over a fresh enumeration, and the scan-progress pane.
#include "Dialogs/MainWindowPages.h"

#include <QWidget>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "CkCtrl/DevPanel.h"
#include "CkCtrl/DevWnd.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/ScanModes.h"
#include "Carve/ScanThreads.h"
#include "Dialogs/ProgressDlg.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinDialog.h"

namespace {

constexpr int kDevicePageTemplate = 131;
constexpr int kResultsPageTemplate = 278;

class PanelDevicePage : public MainDevicePage {
 public:
  explicit PanelDevicePage(QWidget* parent)
      : page_(new CSkinChildDialog({kDevicePageTemplate, QSize(1124, 697), 0, QString()}, parent)),
        panel_(new CDevWnd(page_)) {}
  QWidget* Widget() override { return page_; }
  void Prepare(int mode) override {
    mode_ = mode;
    panel_->Layout();
  }
  void RefreshDevices() override {
    const uint32_t filter =
        DeviceFilterForMode(static_cast<uint32_t>(mode_), GetSoftCfg(u"ShowUsbDev") == u"1");
    FreeVolumeList(devices_);
    RefreshDeviceList(devices_, filter, page_);
    RebuildPanel();
  }
  void RebuildPanel() override {
    BuildDevicePanel(panel_->Root(), devices_);
    panel_->Layout();
    panel_->update();
  }
  void ClearPanel() override {
    panel_->Root().ClearAll();
    panel_->update();
  }
  void RepaintPanel() override { panel_->update(); }
  void LayOut() override {
    panel_->setGeometry(page_->rect());
    panel_->Layout();
  }

 private:
  QWidget* page_;   // owned by the main window
  CDevWnd* panel_;  // child of page_
  int mode_ = 1;
  VolumeList devices_;
};

class PaneResultsPage : public MainResultsPage {
 public:
  PaneResultsPage(QWidget* parent, std::function<void()> back)
      : page_(new CSkinChildDialog({kResultsPageTemplate, QSize(1124, 698), 0, QString()}, parent)),
        pane_(new CScanProgressDlg(page_)),
        back_(std::move(back)) {
    pane_->setGeometry(0, 0, 1124, 80);
  }
  QWidget* Widget() override { return page_; }
  ScanState& ScanStateWord() override { return pane_->ScanStateWord(); }
  void BeginScan() override {
    pane_->ResetDisplay();
    page_->show();
  }
  void SetHint(const QString& text) override { hint_ = text; }
  void OnScanOrganizing() override { pane_->OnScanOrganizing(); }
  void OnScanFinished() override { pane_->OnScanFinished(); }
  void OnFirstResults() override {}
  void OnBack() override {
    if (ScanStateWord().load() != kScanRunning) {
      SetScanState(ScanStateWord(), kScanStopRequested);
      back_();
    }
  }
  void OnScanResumed() override {
    pane_->PauseButton()->setText(QString::fromStdU16String(GetLangText(u"PauseScan")));
  }

 private:
  QWidget* page_;            // owned by the main window
  CScanProgressDlg* pane_;   // child of page_
  std::function<void()> back_;
  QString hint_;
};

}  // namespace

std::unique_ptr<MainDevicePage> MakeMainDevicePage(QWidget* parent) {
  return std::make_unique<PanelDevicePage>(parent);
}

std::unique_ptr<MainResultsPage> MakeMainResultsPage(QWidget* parent, std::function<void()> backToDevicePage) {
  return std::make_unique<PaneResultsPage>(parent, std::move(backToDevicePage));
}
