// Screenshots of the found-file views under a real X server (xvfb-run), compared with goldens in
// tests/CkCtrl/golden: the folder tree with partly checked folders beside the detail list of one
// folder. Outside an X server the tests skip.
#include <QCursor>
#include <QSignalSpy>

#include "ResultsWindowSupport.h"
#include "Skin/ScreenGoldens.h"

namespace {

class CkCtrlScreensExplorer : public ResultsWindowTest {
 protected:
  void SetUp() override {
    ResultsWindowTest::SetUp();
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X server (xvfb-run)";
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
  }
  void ExpectGolden(QWidget* window, const QString& name) { ExpectScreenIn(window, name, QStringLiteral("CkCtrl")); }
};

TEST_F(CkCtrlScreensExplorer, TreeAndListWithPartlyCheckedFolders) {
  AddSampleVolume();
  OpenWindow();
  window->move(20, 20);
  window->resize(900, 300);
  // One file of Docs checked: Docs and the volume partly checked; Docs shown, expanded.
  ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, kFirstRealVolumeIndex, bDoc));
  ASSERT_EQ(SelectDirectoryNotify(store, kFirstRealVolumeIndex, docs), 1u);
  ASSERT_EQ(list->ShownFolder(), docs);
  ExpectGolden(window.get(), QStringLiteral("tree-and-list"));
}

TEST_F(CkCtrlScreensExplorer, ListSortedBySizeDescending) {
  AddSampleVolume();
  OpenWindow();
  window->move(20, 20);
  window->resize(900, 300);
  ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, kFirstRealVolumeIndex, pics));
  QSignalSpy sorted(list, &CExplorerListCtrl::SortFinished);
  list->SortByColumn(1);
  ASSERT_TRUE(sorted.wait(5000));
  list->SortByColumn(1);
  ASSERT_TRUE(sorted.wait(5000));
  list->SelectItem(1);
  ExpectGolden(list, QStringLiteral("list-by-size"));
}

}  // namespace
