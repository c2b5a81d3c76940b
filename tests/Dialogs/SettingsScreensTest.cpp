// Screenshots of the search, rename and deep-scan settings dialogs under a real X server
// (xvfb-run), compared with the goldens in tests/Dialogs/golden. Outside an X server they skip.
#include <gtest/gtest.h>

#include <QLocale>

#include "CkCtrl/PanelTestSupport.h"
#include "DialogsScreensFixture.h"
#include "Dialogs/DeepScanSetDlg.h"
#include "Dialogs/FileFilterDlg.h"
#include "Dialogs/Templates.h"
#include "FoundFiles/RecordTestSupport.h"

namespace {

class DialogsScreensSettings : public DialogsScreensFixture {
 protected:
  void SetUp() override {
    DialogsScreensFixture::SetUp();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }
  RecordingQtBridge bridge;
};

TEST_F(DialogsScreensSettings, SearchAndRename) {
  CFileFilterSetDlg search;
  FileFilter& f = search.filter;
  f.pattern = u"holiday jpg";
  f.sizeMinKiB = 1025;
  f.sizeMaxKiB = 134217728;
  f.createdFrom = PackFilterDate(QDate(2019, 6, 1), false);
  f.createdTo = PackFilterDate(QDate(2026, 12, 13), true);
  f.modifiedFrom = PackFilterDate(QDate(1980, 1, 1), false);
  f.modifiedTo = PackFilterDate(QDate(2026, 12, 13), true);
  Expect(&search, "search-270");
  search.hide();

  CFixFileInfoDlg rename(nullptr, QStringLiteral("1f4000.jpg"));
  Expect(&rename, "rename-284");
}

// The settings of a 32 GB memory card in the deleted-files mode: option 2 fixed off.
TEST_F(DialogsScreensSettings, DeepScanSettingsPerTab) {
  LoadRecordTestTexts();
  ScanSettings s;
  s.ScanStart = 2048;
  s.ScanSize = 62531584;
  s.PriorityStart = 2048;
  s.ClusterAlignedStarts = 1;
  s.ShowAllFiles = 2;
  CDeepScanSetDlg dialog(s);
  dialog.ShowTab(1067);
  Expect(&dialog, "deepscan-264-general");
  dialog.ShowTab(1068);
  Expect(&dialog, "deepscan-264-files");
}

}  // namespace
