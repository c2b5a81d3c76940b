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
#include "Base/ConfigStore.h"
#include "Dialogs/MainWindowParts.h"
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

// The window's web site and help entries: a page that does not open says which and why.
TEST_F(WindowMessages, PagesThatCannotBeOpenedSayWhichAndWhy) {
  ScratchFolder emptyBin;
  ScopedEnvironment environment;
  environment.Set("PATH", emptyBin.Path().c_str());  // no xdg-open
  auto failure = [](const std::u16string& what, const std::u16string& why) {
    return FormatText(GetLangText(u"OpenPageFailed"), {FormatArg(what), FormatArg(why)});
  };
  std::u16string folder = GetAppFolder();
  if (!folder.ends_with(u'/')) folder += u'/';
  bridge.shown.clear();
  EXPECT_FALSE(OpenHelpPageOrTell(HelpPagePath(1155)));
  EXPECT_FALSE(OpenHelpPageOrTell(QStringLiteral("help/none.html")));
  EXPECT_FALSE(OpenWebPageOrTell(QStringLiteral("ftp://unearth.example")));
  EXPECT_FALSE(OpenWebPageOrTell(QString()));  // no address: nothing to tell
  EditionValues values;
  values.Set(u"Web", u"https://unearth.example");
  EXPECT_FALSE(OpenHelpPageOrTell(HelpPagePath(1161)));
  const std::vector<std::u16string> told = {
      failure(folder + u"help/helpvideo.html", GetLangText(u"NoPageOpener")),
      failure(u"help/none.html", GetLangText(u"HelpPageMissing")),
      failure(u"ftp://unearth.example", GetLangText(u"NotWebAddress")),
      failure(u"https://unearth.example/help/help.html", GetLangText(u"NoPageOpener")),
  };
  EXPECT_EQ(bridge.shown, told);
}

}  // namespace
