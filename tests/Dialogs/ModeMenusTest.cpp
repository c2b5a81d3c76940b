// The main window's parts without a window (screen place, menu rows, help pages, advert) and the
// two recovery-mode menus.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "Base/ConfigStore.h"
#include "Base/Paths.h"
#include "DialogsTestSupport.h"
#include "Dialogs/BitMenuDlg.h"
#include "Dialogs/MainMenuDlg.h"
#include "Dialogs/MainWindowParts.h"
#include "Dialogs/Templates.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinStatic.h"

namespace {

// Guards g_launches, which the recorder appends to on each launch.
std::mutex g_launchLock;
std::vector<std::vector<std::string>> g_launches;
// Returning true reports every launch as started, so the code under test carries on as after a
// successful open.
bool RecordMenuLaunch(const std::vector<std::string>& argv) {
  std::lock_guard lock(g_launchLock);
  g_launches.push_back(argv);
  return true;
}
// Records what the desktop opener is asked to open while it lives.
struct LaunchRecorder {
  // Clearing first means Opened() lists only the launches made while this recorder lives.
  LaunchRecorder() {
    g_launches.clear();
    SetProgramLauncher(RecordMenuLaunch);
  }
  // Clears the launcher as the recorder leaves scope, so launches in later tests are not recorded
  // into g_launches.
  ~LaunchRecorder() { SetProgramLauncher(nullptr); }
  // Keeps only the last argument of each launch, the page or address opened, in call order.
  std::vector<std::string> Opened() const {
    std::vector<std::string> out;
    for (const auto& argv : g_launches) out.push_back(argv.back());
    return out;
  }
};

// A window of 1130x780 is centred in the free area when it fits: 1280x1024 gives x = (1280-1130)/2
// = 75 and y = (1024-780)/2 = 122; 1366x821 gives y = 41/2, truncated to 20. A smaller area clamps
// the window to its origin and shrinks it.
TEST(MainWindowParts, WindowRectOnScreens) {
  const struct {
    QRect available;
    QRect want;
  } cases[] = {
      {QRect(0, 0, 1280, 1024), QRect(75, 122, 1130, 780)},
      {QRect(0, 0, 1024, 768), QRect(0, 0, 1024, 728)},
      {QRect(0, 0, 1130, 820), QRect(0, 0, 1130, 780)},
      {QRect(0, 0, 1366, 821), QRect(118, 20, 1130, 780)},
      {QRect(0, 0, 1920, 1080), QRect(395, 150, 1130, 780)},
      // A panel above the free area moves the window with it.
      {QRect(0, 32, 1280, 992), QRect(75, 32 + 106, 1130, 780)},
  };
  // The free area's size is streamed so a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(MainWindowRect(c.available, true), c.want) << c.available.width() << "x" << c.available.height();
  // With the second argument false, the result is an empty rectangle.
  const QRect waiting = MainWindowRect(QRect(0, 0, 1280, 1024), false);
  EXPECT_TRUE(waiting.isEmpty());
}

TEST(MainWindowParts, MenuRowsAreNumberedWithTheirCommands) {
  SkinTestApp();
  // Our package names no web site: no entry for it; the help pages open from the program folder.
  ASSERT_TRUE(GetSoftCfg(u"Web").empty());
  // Without a Web setting there are three rows, numbered from 1.
  std::vector<MenuRow> caption = CaptionMenuRows();
  ASSERT_EQ(caption.size(), 3u);
  EXPECT_EQ(caption[0].text, QStringLiteral("1. About"));
  EXPECT_EQ(caption[1].text, QStringLiteral("2. Video course"));
  EXPECT_EQ(caption[2].text, QStringLiteral("3. Picture course"));
  EXPECT_EQ(caption[1].command, 1155);

  // While values lives, the Web setting is present, so the web-site row is inserted second and
  // every later row is renumbered.
  EditionValues values;
  values.Set(u"Web", u"https://unearth.example");
  caption = CaptionMenuRows();
  ASSERT_EQ(caption.size(), 4u);
  EXPECT_EQ(caption[0].text, QStringLiteral("1. About"));
  EXPECT_EQ(caption[1].text, QStringLiteral("2. Web site"));
  EXPECT_EQ(caption[2].text, QStringLiteral("3. Video course"));
  EXPECT_EQ(caption[3].text, QStringLiteral("4. Picture course"));
  // Only the first two rows carry a bitmap; the course rows have 0.
  const int captionCommands[] = {1136, 1135, 1155, 1161};
  const int captionBitmaps[] = {393, 394, 0, 0};
  for (size_t i = 0; i < caption.size(); ++i) {
    EXPECT_EQ(caption[i].command, captionCommands[i]);
    EXPECT_EQ(caption[i].bitmap, captionBitmaps[i]);
  }
  // Built while the Web setting is still set.
  const std::vector<MenuRow> context = ContextMenuRows();
  const int contextCommands[] = {1136, 1135, 1155, 1156, 1157, 1159, 1160, 1158};
  ASSERT_EQ(context.size(), std::size(contextCommands));
  for (size_t i = 0; i < context.size(); ++i) {
    EXPECT_EQ(context[i].command, contextCommands[i]);
    EXPECT_TRUE(context[i].text.startsWith(QStringLiteral("%1. ").arg(i + 1))) << context[i].text.toStdString();
    // From the third row on, each command must have a help page path; the first two may have none.
    EXPECT_FALSE(HelpPagePath(contextCommands[i]).isEmpty() && i >= 2);
  }
}

TEST(MainWindowParts, HelpPagesFromTheWebOrTheProgramFolder) {
  // The page path is joined to the address with a single slash, with or without a trailing slash
  // on the address.
  EXPECT_EQ(ResolveHelpPage(QStringLiteral("https://unearth.example"), HelpPagePath(1161), QString()).address,
            QStringLiteral("https://unearth.example/help/help.html"));
  EXPECT_EQ(ResolveHelpPage(QStringLiteral("https://unearth.example/"), HelpPagePath(1155), QString()).address,
            QStringLiteral("https://unearth.example/help/helpvideo.html"));
  // Commands outside the help set give an empty path.
  EXPECT_TRUE(HelpPagePath(1154).isEmpty());
  EXPECT_TRUE(HelpPagePath(1162).isEmpty());

  // The process id keeps the folder apart from other runs of the test.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("unearth-help-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder / "help");
  std::ofstream(folder / "help" / "help.html") << "<html></html>";
  // A symbolic link into a system file checks that local resolution refuses links, as the link
  // case below expects.
  std::filesystem::create_symlink("/etc/passwd", folder / "help" / "mts.html");
  const QString app = QString::fromStdString(folder.string());
  EXPECT_EQ(ResolveHelpPage(QString(), QStringLiteral("help/help.html"), app).file,
            QString::fromStdString((folder / "help" / "help.html").string()));
  // A missing page, a link and a path climbing out with ".." each resolve to no file.
  EXPECT_TRUE(ResolveHelpPage(QString(), QStringLiteral("help/mov.html"), app).file.isEmpty()) << "missing page";
  EXPECT_TRUE(ResolveHelpPage(QString(), QStringLiteral("help/mts.html"), app).file.isEmpty()) << "a link";
  EXPECT_TRUE(ResolveHelpPage(QString(), QStringLiteral("help/../help/help.html"), app).file.isEmpty());
  // remove_all deletes the link itself, not what it points to.
  std::filesystem::remove_all(folder);
}

// Our package names no web address: the help pages beside the program open with the desktop's
// opener.
TEST(MainWindowParts, HelpPageOpensTheLocalPageWithoutAWebAddress) {
  SkinTestApp();
  ASSERT_TRUE(GetSoftCfg(u"Web").empty());
  LaunchRecorder launches;
  // With no Web address, the opener gets the page's full path in the program folder.
  EXPECT_TRUE(OpenHelpPageOrTell(HelpPagePath(1161)));
  EXPECT_TRUE(HasHelpPage(1161));
  const std::string folder = QString::fromStdU16String(GetAppFolder()).toStdString();
  // A slash is added only when the program folder lacks a trailing one.
  EXPECT_EQ(launches.Opened(), std::vector<std::string>{folder + (folder.ends_with('/') ? "" : "/") + "help/help.html"});
  EditionValues values;
  values.Set(u"Web", u"https://unearth.example");
  // With a Web address set, the same call opens the address; back() is used because the earlier
  // local launch is still recorded.
  EXPECT_TRUE(OpenHelpPageOrTell(HelpPagePath(1160)));
  EXPECT_EQ(launches.Opened().back(), "https://unearth.example/help/mts.html");
}

TEST(MainWindowParts, AdvertAndModeReports) {
  const struct {
    const char* advert;
    const char* text;
    const char* link;
  } cases[] = {{"T*http://h/a", "T", "http://h/a"}, {"T", "T", ""}, {"*x", "*x", ""}, {"", "", ""}, {"a*b*c", "a", "b*c"}};
  for (const auto& c : cases) {
    const AdvertParts parts = SplitAdvert(QString::fromUtf8(c.advert));
    EXPECT_EQ(parts.text, QString::fromUtf8(c.text)) << c.advert;
    EXPECT_EQ(parts.link, QString::fromUtf8(c.link)) << c.advert;
  }
  EXPECT_EQ(ModeReportText(1), u"Recovery all file");
  EXPECT_EQ(ModeReportText(6), u"Recovery disk file");
  // Mode 7 has no report text.
  EXPECT_TRUE(ModeReportText(7).empty());
}

// The five hint lines of the main menu (controls 1011 to 1015) as they show.
QStringList HintTexts(QWidget* menu) {
  QStringList texts;
  // Expects each of the five ids to be a CTransparentStatic.
  for (int id = 1011; id <= 1015; ++id) texts << qobject_cast<CTransparentStatic*>(FindControl(menu, id))->Text();
  return texts;
}

bool Shown(QWidget* dialog, int id) {
  QWidget* control = FindControl(dialog, id);
  // isHidden rather than isVisible, so the check also works on a dialog never shown, as in
  // PhoneTabsAndExpertLines; an absent control counts as not shown.
  return control != nullptr && !control->isHidden();
}

TEST(BitMenu, TabsDescriptionsAndButtons) {
  SkinTestApp();
  CBitMenuDlg menu;
  menu.show();
  EXPECT_EQ(menu.SelectedTab(), 1120);
  for (int id : {1120, 1121, 1122, 1123, 1124, 1125}) EXPECT_TRUE(Shown(&menu, id)) << id;
  // Without Android and Iphone settings, the two phone tabs stay hidden.
  EXPECT_FALSE(Shown(&menu, 1129)) << "no Android product set";
  EXPECT_FALSE(Shown(&menu, 1130));
  EXPECT_EQ(FindControl(&menu, 1126)->geometry(), QRect(40, 488, 200, 68));
  EXPECT_EQ(FindControl(&menu, 1127)->geometry(), QRect(370, 440, 160, 48));

  // The expert tab hides both lower buttons; choosing another tab shows them again.
  menu.SelectTab(1126);
  EXPECT_EQ(menu.SelectedTab(), 1126);
  EXPECT_FALSE(Shown(&menu, 1127));
  EXPECT_FALSE(Shown(&menu, 1128));
  menu.SelectTab(1126);  // already selected: nothing changes
  EXPECT_EQ(menu.SelectedTab(), 1126);
  menu.SelectTab(1122);
  EXPECT_EQ(menu.SelectedTab(), 1122);
  EXPECT_TRUE(Shown(&menu, 1127));
  EXPECT_TRUE(Shown(&menu, 1128));
  int selected = 0;
  // After several switches, exactly one tab is selected.
  for (int id : kBitMenuTabs) selected += static_cast<CTabButton*>(FindControl(&menu, id))->Selected() ? 1 : 0;
  EXPECT_EQ(selected, 1);

  QSignalSpy chosen(&menu, &CBitMenuDlg::ModeChosen);
  // Clicking 1127 on tab 1122 emits mode 3; the later click on 1125 selects that tab, and the same
  // command then emits 6.
  QTest::mouseClick(FindControl(&menu, 1127), Qt::LeftButton);
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen.at(0).at(0).toInt(), 3);
  QTest::mouseClick(FindControl(&menu, 1125), Qt::LeftButton);
  menu.OnCommand(1127);
  EXPECT_EQ(chosen.at(1).at(0).toInt(), 6);

  EditionValues values;
  values.Set(u"HelpDelete", u"https://unearth.example/help/deleted").Set(u"HelpSoft", u"https://unearth.example/expert");
  LaunchRecorder launches;
  // On tab 1121, 1128 opens the HelpDelete address; on the expert tab, 1128 opens nothing and 1127
  // opens the HelpSoft address, so exactly two launches are recorded.
  menu.SelectTab(1121);
  menu.OnCommand(1128);
  menu.SelectTab(1126);
  menu.OnCommand(1128);  // no help page for the expert tab
  menu.OnCommand(1127);
  EXPECT_EQ(launches.Opened(),
            (std::vector<std::string>{"https://unearth.example/help/deleted", "https://unearth.example/expert"}));
}

TEST(BitMenu, PhoneTabsAndExpertLines) {
  SkinTestApp();
  EditionValues values;
  values.Set(u"Android", u"https://unearth.example/android").Set(u"Iphone", u"https://unearth.example/iphone");
  CBitMenuDlg menu;
  // The phone tabs sit below the expert tab at y 573 and 641, one tab height (68) apart; the
  // dialog is never shown here.
  EXPECT_EQ(FindControl(&menu, 1130)->geometry(), QRect(40, 573, 200, 68));
  EXPECT_EQ(FindControl(&menu, 1129)->geometry(), QRect(40, 641, 200, 68));
  EXPECT_TRUE(Shown(&menu, 1129));
  LaunchRecorder launches;
  menu.SelectTab(1129);
  // On the Android tab, 1127 opens the Android address.
  menu.OnCommand(1127);
  EXPECT_EQ(launches.Opened(), std::vector<std::string>{"https://unearth.example/android"});

  // With false, the last description's fourth line stays empty; with true it holds the telephone,
  // then the chat line.
  const std::vector<ModeDescription> plain = BuildModeDescriptions(false, QStringLiteral("030 1"), QStringLiteral("555"));
  ASSERT_EQ(plain.size(), 9u);
  EXPECT_EQ(plain[0].title, QStringLiteral("Deep recovery for every kind of data loss"));
  EXPECT_TRUE(plain[8].lines[3].isEmpty());
  const std::vector<ModeDescription> own = BuildModeDescriptions(true, QStringLiteral("030 1"), QStringLiteral("555"));
  EXPECT_EQ(own[8].lines[3], QStringLiteral("Telephone: 030 1"));
  EXPECT_EQ(own[8].lines[4], QStringLiteral("Chat: 555"));
  // With no telephone, the chat line moves up into the fourth line.
  const std::vector<ModeDescription> noPhone = BuildModeDescriptions(true, QString(), QStringLiteral("555"));
  EXPECT_EQ(noPhone[8].lines[3], QStringLiteral("Chat: 555"));

  // Eight bands without a seventh line, nine with one; the title band is 40 px, the others 35.
  ModeDescription d = plain[0];
  std::vector<QRect> bands = ModeDescriptionBands(d);
  ASSERT_EQ(bands.size(), 8u);
  // The 40 px title band at y 86 is followed by a 20 px gap to y 146. The third band is indented
  // 20 px (x 360, width 600).
  EXPECT_EQ(bands[0], QRect(340, 86, 620, 40));
  EXPECT_EQ(bands[1], QRect(340, 146, 620, 35));
  EXPECT_EQ(bands[2], QRect(360, 181, 600, 35));
  for (size_t i = 1; i < bands.size(); ++i) EXPECT_EQ(bands[i].height(), 35);
  // Filling the seventh line adds a ninth band.
  d.lines[6] = QStringLiteral("more");
  EXPECT_EQ(ModeDescriptionBands(d).size(), 9u);
  EXPECT_EQ(BitMenuHelpSetting(1124), QStringLiteral("HelpRecycle"));
  // The expert tab has no help setting.
  EXPECT_TRUE(BitMenuHelpSetting(1126).isEmpty());
}

TEST(MainMenu, LayoutHintsAndModes) {
  SkinTestApp();
  CMainMenuDlg menu;
  menu.resize(1124, 780);  // c = 252, m = 240
  menu.show();
  // The four buttons are 139 px wide and 187 px apart, i.e. a 48 px gap. Hint 1015 is centred at x
  // (1124-820)/2 = 152, and its y of 430 + 4*28 = 542 puts hint rows 28 px apart.
  EXPECT_EQ(FindControl(&menu, 1000)->geometry(), QRect(210, 210, 139, 184));
  EXPECT_EQ(FindControl(&menu, 1010)->geometry(), QRect(397, 210, 139, 184));
  EXPECT_EQ(FindControl(&menu, 1007)->geometry(), QRect(584, 210, 139, 184));
  EXPECT_EQ(FindControl(&menu, 1002)->geometry(), QRect(771, 210, 139, 184));
  EXPECT_EQ(FindControl(&menu, 1015)->geometry(), QRect((1124 - 820) / 2, 430 + 4 * 28, 820, 22));
  EXPECT_FALSE(Shown(&menu, 1006));
  EXPECT_FALSE(Shown(&menu, 1016));

  const QStringList resting = HintTexts(&menu);
  EXPECT_EQ(resting, MainMenuRestingHints(false));
  // Entering a button replaces the five hints with that button's hover hints.
  menu.OnButtonHover(1010, kButtonHoverEnter);
  EXPECT_EQ(HintTexts(&menu), MainMenuHoverHints(1010));
  menu.OnButtonHover(1033, kButtonHoverEnter);  // another control: nothing changes
  EXPECT_EQ(HintTexts(&menu), MainMenuHoverHints(1010));
  menu.OnButtonHover(1002, kButtonHoverEnter);
  // Button 1002's first hover line is empty.
  EXPECT_EQ(HintTexts(&menu)[0], QString());
  EXPECT_EQ(HintTexts(&menu)[1], QStringLiteral("Read the tutorial now."));
  // After leaving 1002, the first four resting hints return, but the fifth now matches
  // MainMenuRestingHints(true).
  menu.OnButtonHover(1002, kButtonHoverLeave);
  const QStringList after = HintTexts(&menu);
  EXPECT_EQ(after.mid(0, 4), resting.mid(0, 4));
  EXPECT_EQ(after[4], MainMenuRestingHints(true)[4]);
  EXPECT_NE(after[4], resting[4]);

  // The mode depends on the brand string: button 1000 gives 2 for one brand but 1 for another.
  // Buttons 1002 and 1006 give 0 for every brand listed.
  const struct {
    int button;
    const char* brand;
    int mode;
  } modes[] = {{1000, "Unearth", 2}, {1010, "Unearth", 3}, {1007, "Unearth", 6}, {1000, "Paskel", 1},
               {1010, "Wintrask", 1}, {1007, "Paskel", 6}, {1002, "Unearth", 0}, {1006, "Unearth", 0}};
  for (const auto& m : modes) EXPECT_EQ(MainMenuButtonMode(m.button, QString::fromLatin1(m.brand)), m.mode) << m.button << m.brand;
  QSignalSpy chosen(&menu, &CMainMenuDlg::ModeChosen);
  QTest::mouseClick(FindControl(&menu, 1000), Qt::LeftButton);
  // 1006 adds no signal, so only the click's mode 2 is recorded.
  menu.OnCommand(1006);
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen.at(0).at(0).toInt(), 2);
}

}  // namespace
