// The windows' entries that open a help or web page: each is shown only where it opens
// something; then it opens the edition's address, else the package's help page that stands in for
// it; and a page that cannot be opened is told to the user with the reason.
#include <gtest/gtest.h>

#include <QAbstractButton>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "CkCtrl/PanelTestSupport.h"
#include "DialogsTestSupport.h"
#include "Dialogs/BitMenuDlg.h"
#include "Dialogs/DeepScanSetDlg.h"
#include "Dialogs/DevSelDlg.h"
#include "Dialogs/FdrexDlg.h"
#include "Dialogs/MainMenuDlg.h"
#include "Dialogs/SupporterDlg.h"
#include "Dialogs/Templates.h"
#include "FoundFiles/FoundFileStore.h"
#include "support/ScopedEnvironment.h"
#include "support/ScratchFolder.h"

namespace {

std::vector<std::string> g_helpOpened;
bool RecordOpened(const std::vector<std::string>& argv) {
  g_helpOpened.push_back(argv.back());
  return true;
}

QAbstractButton* ButtonIn(QWidget* window, int id) { return qobject_cast<QAbstractButton*>(FindControl(window, id)); }

// One entry: the window that holds it, whether it is offered there and how the user uses it.
struct HelpEntry {
  const char* name;
  const char16_t* setting;  // the edition setting with its address
  const char* page;         // the package's page it falls back to; null: none
  std::vector<std::pair<std::u16string, std::u16string>> needs;  // what the window needs to offer it at all
  std::function<std::unique_ptr<QWidget>()> make;
  std::function<bool(QWidget*)> offered;
  std::function<void(QWidget*)> use;
};

class HelpEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    RebuildFileStore(store, nullptr, false);
    g_helpOpened.clear();
  }
  void TearDown() override {
    SetProgramLauncher(nullptr);
    ClearFileStore(store);
  }

  std::vector<HelpEntry> Entries() {
    auto button = [](int id) {
      return std::make_pair([id](QWidget* w) { return !ButtonIn(w, id)->isHidden(); },
                            [id](QWidget* w) { ButtonIn(w, id)->click(); });
    };
    std::vector<HelpEntry> entries;
    {
      auto [offered, use] = button(1001);
      entries.push_back({"results page: video help", u"VideoHelp", "help/helpvideo.html", {},
                         [this] {
                           auto page = std::make_unique<CFdrexDlg>(&store);
                           page->resize(1124, 698);
                           page->SetPageState(3);
                           return std::unique_ptr<QWidget>(std::move(page));
                         },
                         offered, use});
    }
    {
      auto [offered, use] = button(1002);
      entries.push_back({"main menu: help", u"HelpSoft", "help/help.html", {},
                         [] { return std::unique_ptr<QWidget>(std::make_unique<CMainMenuDlg>()); }, offered, use});
    }
    auto pictureMenuOn = [](int tab) {
      return [tab] {
        auto menu = std::make_unique<CBitMenuDlg>();
        menu->SelectTab(tab);
        return std::unique_ptr<QWidget>(std::move(menu));
      };
    };
    {
      auto [offered, use] = button(1128);
      entries.push_back({"picture menu: help of a recovery mode", u"HelpDelete", "help/help.html", {}, pictureMenuOn(1121),
                         offered, use});
      entries.push_back({"picture menu: help of the Android product", u"HelpAndroid", nullptr,
                         {{u"Android", u"https://unearth.example/android"}}, pictureMenuOn(1129), offered, use});
    }
    {
      // The product's own tab is there only with its address; its start button opens it.
      auto [offered, use] = button(1127);
      entries.push_back({"picture menu: the iPhone product", u"Iphone", nullptr, {}, pictureMenuOn(1130),
                         [](QWidget* w) { return !FindControl(w, 1130)->isHidden(); }, use});
    }
    {
      auto [offered, use] = button(3);
      entries.push_back({"scan settings: help", u"HelpParam", nullptr, {},
                         [] { return std::unique_ptr<QWidget>(std::make_unique<CDeepScanSetDlg>(ScanSettings{})); }, offered,
                         use});
    }
    {
      // The product link stands under the tips of the editions that have them (the photo edition).
      auto [offered, use] = button(1004);
      entries.push_back({"device page: product link", u"ProDown", nullptr, {{u"Key", u"5"}},
                         [] { return std::unique_ptr<QWidget>(std::make_unique<CDevSelDlg>()); }, offered, use});
    }
    {
      auto [offered, use] = button(1131);
      entries.push_back({"support dialog: chat", u"QQ", nullptr, {{u"SupporterQQ", u"55501"}},
                         [] {
                           auto dialog = std::make_unique<CSupporterDlg>();
                           dialog->SetMode(0);
                           dialog->show();  // it lays itself out as it opens
                           return std::unique_ptr<QWidget>(std::move(dialog));
                         },
                         offered, use});
    }
    return entries;
  }

  static std::string LocalPage(const char* page) {
    std::string folder = Utf16ToUtf8(GetAppFolder());
    if (!folder.ends_with('/')) folder += '/';
    return folder + page;
  }

  FoundFileStore store;
  RecordingQtBridge bridge;
};

TEST_F(HelpEntries, OpenOrSayWhyOrAreNotOffered) {
  for (const HelpEntry& entry : Entries()) {
    SCOPED_TRACE(entry.name);
    EditionValues needs;
    for (const auto& [key, value] : entry.needs) needs.Set(key, value);
    const std::u16string address = u"https://unearth.example/" + std::u16string(entry.setting);

    // The edition names an address: the entry opens it.
    {
      EditionValues values;
      values.Set(entry.setting, address);
      const std::unique_ptr<QWidget> window = entry.make();
      ASSERT_TRUE(entry.offered(window.get()));
      g_helpOpened.clear();
      bridge.shown.clear();
      SetProgramLauncher(RecordOpened);
      entry.use(window.get());
      EXPECT_EQ(g_helpOpened, std::vector<std::string>{Utf16ToUtf8(address)});
      EXPECT_TRUE(bridge.shown.empty());

      // Without a program to open pages, the user is told which page and why.
      ScratchFolder emptyBin;
      ScopedEnvironment environment;
      environment.Set("PATH", emptyBin.Path().c_str());
      SetProgramLauncher(nullptr);
      entry.use(window.get());
      EXPECT_EQ(bridge.shown, std::vector<std::u16string>{FormatText(
                                  GetLangText(u"OpenPageFailed"), {FormatArg(address), FormatArg(GetLangText(u"NoPageOpener"))})});
    }

    // It names none: the package's page where one stands in for it, else the entry is not offered.
    const std::unique_ptr<QWidget> window = entry.make();
    if (entry.page == nullptr) {
      EXPECT_FALSE(entry.offered(window.get()));
      continue;
    }
    ASSERT_TRUE(entry.offered(window.get()));
    g_helpOpened.clear();
    bridge.shown.clear();
    SetProgramLauncher(RecordOpened);
    entry.use(window.get());
    EXPECT_EQ(g_helpOpened, std::vector<std::string>{LocalPage(entry.page)});
    EXPECT_TRUE(bridge.shown.empty());
    SetProgramLauncher(nullptr);
  }
}

}  // namespace
