// Failures of the window's actions tell the user what failed and why, naming the file or folder:
// "Open the folder" of the recovery's end dialog without a program to open folders, or with the
// folder gone.
#include <gtest/gtest.h>

#include <QAbstractButton>

#include <filesystem>
#include <string>
#include <vector>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "CkCtrl/PanelTestSupport.h"
#include "DialogsTestSupport.h"
#include "Dialogs/SaveParamDlg.h"
#include "Dialogs/Templates.h"
#include "Recover/RecoverJobs.h"
#include "support/ScopedEnvironment.h"
#include "support/ScratchFolder.h"

namespace {

class WindowMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    SetProgramLauncher(nullptr);  // the real one: posix_spawnp on PATH
  }
  void TearDown() override { SetLastRecoveryFolder(u""); }

  RecordingQtBridge bridge;
};

TEST_F(WindowMessages, OpenTheFolderSaysWhichFolderAndWhyWhenItCannot) {
  ScratchFolder recovered, emptyBin;
  ScopedEnvironment environment;
  environment.Set("PATH", emptyBin.Path().c_str());  // no xdg-open
  auto failure = [](const std::u16string& folder, const std::u16string& why) {
    return FormatText(GetLangText(u"OpenFolderFailed"), {FormatArg(folder), FormatArg(why)});
  };
  const struct {
    std::u16string folder;
    std::u16string told;
  } cases[] = {
      {recovered.U(), failure(recovered.U(), GetLangText(u"NoFolderOpener"))},
      {recovered.U() + u"/gone", failure(recovered.U() + u"/gone", u"No such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.folder));
    SetLastRecoveryFolder(c.folder);
    CSupportSoftDlg dialog;
    dialog.show();
    bridge.shown.clear();
    qobject_cast<QAbstractButton*>(FindControl(&dialog, 1056))->click();
    EXPECT_EQ(bridge.shown, std::vector<std::u16string>{c.told});
  }
}

}  // namespace
