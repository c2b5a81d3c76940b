// A host window for the device page and the results page, as the main dialog hosts them: the
// pages stand at (3, 83), the device page W-6 x H-83 above the menu, the results page W-6 x H-82
// above the device page. It implements MainDialogOps and takes the scan's messages to the main
// window (organising, finished, first results) to the results page. It records the menu calls.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/PartitionTable.h"
#include "Dialogs/DevSelDlg.h"
#include "Dialogs/FdrexDlg.h"
#include "CkCtrl/DevWnd.h"
#include "Base/LanguageTable.h"
#include "Dialogs/MainDialogOps.h"
#include "FoundFiles/FoundFileStore.h"
#include "Platform/UiBridge.h"

class PagesTestHost : public QWidget, public MainDialogOps {
 public:
  explicit PagesTestHost(FoundFileStore& store, QSize client = QSize(1130, 780)) : store_(store) {
    resize(client);
    menu = new QWidget(this);
    menu->setObjectName(QStringLiteral("menu"));
    menu->setGeometry(3, 83, client.width() - 6, client.height());
    devices = new CDevSelDlg(this);
    devices->setGeometry(3, 83, client.width() - 6, client.height() - 83);
    devices->hide();
    results = new CFdrexDlg(&store_, this);
    results->setGeometry(3, 83, client.width() - 6, client.height() - 82);
    results->hide();
    devices->SetMainDialogOps(this);
    devices->SetScanStateWord(&results->ScanStateWord());
    results->SetMainDialogOps(this);
    target_ = CurrentUiBridge()->RegisterTarget([this](uint32_t msg, uint64_t, int64_t) -> int64_t {
      mainMessages.push_back(msg);
      if (msg == WM_SCAN_ORGANIZING) results->OnScanOrganizing();
      if (msg == WM_SCAN_FINISHED) results->OnScanFinished();
      if (msg == WM_SCAN_NOT_STARTED) {
        devices->SetRefreshPending(true);
        results->OnScanNotStarted();
      }
      if (msg == WM_FIRST_RESULTS) results->OnFirstResults();
      return 0;
    });
    SetStoreMainWindow(store_, target_);
    SetScanMainWindow(target_);
    SetScanStore(&store_);
  }
  ~PagesTestHost() override {
    CurrentUiBridge()->UnregisterTarget(target_);
    SetStoreMainWindow(store_, 0);
    SetScanMainWindow(0);
  }

  // The menu's choice of a recovery mode: the device page for it, enumerated at once.
  void SelectRecoveryMode(int mode) {
    devices->SetRecoveryMode(mode);
    devices->ApplyPageOptions();
    devices->Panel()->Layout();
    devices->SetRefreshPending(true);
    devices->show();
    devices->SetShown(true);
    devices->SetRefreshPending(false);
    devices->RefreshDevices();
    devices->LayOut();
  }

  void ShowModeMenu() override {
    calls.push_back("ShowModeMenu");
    menu->show();
    devices->hide();
    devices->SetShown(false);
    devices->ClearPanel();
  }
  void ShowResultsPage() override {
    calls.push_back("ShowResultsPage");
    results->SetPageState(1);
    results->SetViewMode(-2);
    results->BeginScanDisplay();
    devices->hide();
    devices->SetShown(false);
  }
  void BackToDevicePage() override {
    calls.push_back("BackToDevicePage");
    devices->show();
    devices->SetShown(true);
    if (devices->RefreshPending()) {
      devices->SetRefreshPending(false);
      devices->RefreshDevices();
    } else {
      devices->RebuildPanel();
    }
    devices->LayOut();
    results->SetHintText(QString::fromStdU16String(GetLangText(u"SelAndSave")));
    results->hide();
  }
  void RestartWithDiskRights() override { calls.push_back("RestartWithDiskRights"); }

  QWidget* menu = nullptr;         // child
  CDevSelDlg* devices = nullptr;   // child
  CFdrexDlg* results = nullptr;    // child
  std::vector<std::string> calls;
  std::vector<uint32_t> mainMessages;

 private:
  FoundFileStore& store_;
  UiTargetId target_ = 0;
};
