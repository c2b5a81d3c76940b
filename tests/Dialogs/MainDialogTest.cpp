// The main window with stand-in pages: start page, layout and z-order, menus, start-up ticks,
// device change refreshes (bursts, hidden page, a modal pick) and the vanished-device question.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFontMetrics>
#include <QTest>

#include <deque>
#include <mutex>

#include "Base/ConfigStore.h"
#include "Base/OnlineNotice.h"
#include "Base/Paths.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DialogsTestSupport.h"
#include "Dialogs/BitMenuDlg.h"
#include "Dialogs/MainMenuDlg.h"
#include "Dialogs/QuorvexDlg.h"
#include "Dialogs/Templates.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/FoundFileStore.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Skin/SkinButtons.h"
#include "Skin/UiFonts.h"
#include "Skin/SkinStatic.h"
#include "support/Waits.h"

namespace {

// Records each call the window makes on the device page as a count or a stored value, so tests can
// check how often it refreshes, rebuilds, clears or repaints; shown and refreshPending are plain
// flags that the window reads and writes back through these overrides.
struct FakeDevicePage : MainDevicePage {
  // The widget is parented to the window's widget, so Qt's parent-child tree deletes it along with
  // the window.
  explicit FakeDevicePage(QWidget* parent) : widget(new QWidget(parent)) {}
  QWidget* Widget() override { return widget; }
  void SetScanStateWord(ScanState* word) override { scanState = word; }
  void Prepare(int mode) override { prepared = mode; }
  void RefreshDevices() override { ++refreshes; }
  void RebuildPanel() override { ++rebuilds; }
  void ClearPanel() override { ++clears; }
  void RepaintPanel() override { ++repaints; }
  void LayOut() override {}
  bool IsShown() const override { return shown; }
  void SetShown(bool value) override { shown = value; }
  bool RefreshPending() const override { return refreshPending; }
  void SetRefreshPending(bool pending) override { refreshPending = pending; }
  QWidget* widget;
  ScanState* scanState = nullptr;
  bool shown = false, refreshPending = false;
  // prepared stays -1 until Prepare runs, so the ShowDev=0 case can tell that the page was never
  // prepared.
  int prepared = -1, refreshes = 0, rebuilds = 0, clears = 0, repaints = 0;
};

// Counts the scan callbacks it receives; only OnBack has behaviour of its own.
struct FakeResultsPage : MainResultsPage {
  FakeResultsPage(QWidget* parent, MainDialogOps& mainOps) : widget(new QWidget(parent)), ops(mainOps) {}
  QWidget* Widget() override { return widget; }
  ScanState& ScanStateWord() override { return state; }
  void BeginScan() override { ++begun; }
  void SetHint(const QString& text) override { hint = text; }
  void OnScanOrganizing() override { ++organizing; }
  void OnScanFinished() override { ++finished; }
  void OnScanNotStarted() override { ++notStarted; }
  void OnFirstResults() override { ++first; }
  // While a scan runs, Back is ignored; otherwise the scan word is set to stop requested before
  // the window is asked to return to the device page.
  void OnBack() override {
    if (state.load() == kScanRunning) return;
    SetScanState(state, kScanStopRequested);
    ops.BackToDevicePage();
  }
  void OnScanResumed() override { ++resumed; }
  QWidget* widget;
  MainDialogOps& ops;
  // Starts as stop requested, so no scan looks like it is running until a test stores another
  // state.
  ScanState state{kScanStopRequested};
  int begun = 0, organizing = 0, finished = 0, notStarted = 0, first = 0, resumed = 0;
  QString hint;
};

// A main window with fake pages and a fake device-event source.
struct MainWindowUnderTest {
  // The makers run inside the CQuorvexDlg constructor and record raw pointers to the pages the
  // window keeps, so device and results are set before the check below dereferences them. The
  // start-up timer is stopped so that start-up ticks happen only when a test calls OnStartupTick.
  MainWindowUnderTest() {
    MainWindowPageMakers makers;
    makers.device = [this](QWidget* parent, MainDialogOps&) {
      auto page = std::make_unique<FakeDevicePage>(parent);
      device = page.get();
      return page;
    };
    makers.results = [this](QWidget* parent, MainDialogOps& ops) {
      auto page = std::make_unique<FakeResultsPage>(parent, ops);
      results = page.get();
      return page;
    };
    window = std::make_unique<CQuorvexDlg>(makers, nullptr, DeviceEventWatcher::Source::kFake);
    window->StartupTimer().stop();
    EXPECT_EQ(device->scanState, &results->ScanStateWord()) << "scans start with the results page's word";
  }
  CQuorvexDlg& operator*() { return *window; }
  CQuorvexDlg* operator->() { return window.get(); }
  // These pointers do not own anything: the pages belong to window and die with it.
  FakeDevicePage* device = nullptr;
  FakeResultsPage* results = nullptr;
  std::unique_ptr<CQuorvexDlg> window;
};

// A bridge whose message boxes answer from a script (0 when it runs out) and record their texts.
class MainScriptedBridge : public QtUiBridge {
 public:
  // Answers are taken from the front; once the deque is empty, every box answers 0.
  std::deque<uint32_t> answers;
  std::vector<std::u16string> shown;
  // Runs while a box is asked, before the answer is returned, so a test can read state
  // mid-question or move a fake clock forward.
  std::function<void()> whileShown;

 protected:
  uint32_t ShowMessageBoxOnUi(const std::u16string& text, const std::u16string&, const std::u16string&) override {
    shown.push_back(text);
    if (whileShown) whileShown();
    if (answers.empty()) return 0;
    const uint32_t answer = answers.front();
    answers.pop_front();
    return answer;
  }
};
// Installs the bridge for one scope and uninstalls it with nullptr, so later tests never reach a
// destroyed bridge.
struct InstalledBridge {
  MainScriptedBridge bridge;
  InstalledBridge() { InstallUiBridge(&bridge); }
  ~InstalledBridge() { InstallUiBridge(nullptr); }
};

std::vector<std::vector<std::string>> g_opened;
// Records the argv of each launch and reports success without starting anything.
bool RecordOpen(const std::vector<std::string>& argv) {
  g_opened.push_back(argv);
  return true;
}
// Starts each test with an empty record and puts back no launcher when it leaves scope.
struct OpenRecorder {
  OpenRecorder() {
    g_opened.clear();
    SetProgramLauncher(RecordOpen);
  }
  ~OpenRecorder() { SetProgramLauncher(nullptr); }
};

std::vector<std::vector<MenuRow>> g_menus;
// The command id that the fake menu reports as picked; tests set 0 when no pick should follow.
int g_menuAnswer = 0;
int RecordMenu(QWidget*, const std::vector<MenuRow>& rows, QPoint) {
  g_menus.push_back(rows);
  return g_menuAnswer;
}

// Sets a base config value for one scope and restores the previous value when the scope ends.
struct BaseValue {
  BaseValue(const char16_t* key, const char16_t* value) : key_(key), old_(GetBaseCfg(key)) { SetBaseCfgValue(key, value); }
  ~BaseValue() { SetBaseCfgValue(key_, old_); }
  const char16_t* key_;
  std::u16string old_;
};

// isHidden ignores the parent's visibility, so this works before the window is ever shown; a
// control that cannot be found counts as not shown.
bool MainShown(QWidget* window, int id) {
  QWidget* control = FindControl(window, id);
  return control != nullptr && !control->isHidden();
}

TEST(MainDialog, StartPageByShowDevLanguageAndNewMenu) {
  SkinTestApp();
  {
    EditionValues values;
    values.Set(u"ShowDev", u"1");
    MainWindowUnderTest w;  // the test package's language is EN
    // English prepares the page with mode 7; the Chinese window below gets mode 1.
    EXPECT_EQ(w.device->prepared, 7);
    EXPECT_TRUE(w.device->shown);
    EXPECT_FALSE(w.device->widget->isHidden());
    EXPECT_EQ(w.device->refreshes, 0) << "the list is read once the event loop runs";
    QCoreApplication::processEvents();
    EXPECT_EQ(w.device->refreshes, 1);
    // This override lasts only to the end of the block, so the loop below runs with the package
    // language again.
    BaseValue chinese(u"Language", u"CN");
    MainWindowUnderTest other;
    QCoreApplication::processEvents();
    EXPECT_EQ(other.device->prepared, 1);
    EXPECT_EQ(other.device->refreshes, 1);
  }
  // With ShowDev=0 the device page is never prepared and stays hidden; NewMenu decides which of
  // the two menus is visible.
  for (const bool newMenu : {true, false}) {
    EditionValues values;
    values.Set(u"ShowDev", u"0").Set(u"NewMenu", newMenu ? u"1" : u"0");
    MainWindowUnderTest w;
    EXPECT_EQ(w.device->prepared, -1);
    EXPECT_TRUE(w.device->widget->isHidden());
    EXPECT_EQ(w->PictureMenu()->isHidden(), !newMenu);
    EXPECT_EQ(w->ClassicMenu()->isHidden(), newMenu);
    EXPECT_TRUE(w.results->widget->isHidden());
  }
}

TEST(MainDialog, LayoutAtFullSizeKeepsTheBottomRowAboveThePages) {
  SkinTestApp();
  {
    // Without a web address there is no web site button: About takes the first slot.
    ASSERT_TRUE(GetSoftCfg(u"Web").empty());
    MainWindowUnderTest w;
    w->resize(1130, 780);
    EXPECT_FALSE(MainShown(&*w, 1009));
    // About sits in the first slot, (5, 751), because there is no web site button.
    EXPECT_EQ(FindControl(&*w, 1008)->geometry().topLeft(), QPoint(5, 751));
  }
  // The web address stays set for the rest of this test.
  EditionValues web;
  web.Set(u"Web", u"https://unearth.example");
  {
    MainWindowUnderTest w;
    w->resize(1130, 780);
    // The bottom row's slots are at least 86 px wide, wider where a label needs it; the version
    // text ends 6 px from the right edge.
    const QRect website = FindControl(&*w, 1009)->geometry();
    EXPECT_EQ(website.topLeft(), QPoint(5, 751));
    EXPECT_GE(website.width(), 86);
    EXPECT_EQ(website.height(), 25);
    // About starts right after the web site slot: right() is inclusive, so the next pixel is
    // right() + 1.
    EXPECT_EQ(FindControl(&*w, 1008)->geometry().topLeft(), QPoint(website.right() + 1, 751));
    const QRect version = FindControl(&*w, 1002)->geometry();
    // The text ends 6 px from the right edge: right() + 1 == 1124.
    EXPECT_EQ(version.right() + 1, 1130 - 6);
    EXPECT_EQ(version.top(), 755);
    EXPECT_GE(version.width(), QFontMetrics(UiSharedMinFont()).horizontalAdvance(QStringLiteral("Version: 7.3.6")));
    EXPECT_EQ(static_cast<CTransparentStatic*>(FindControl(&*w, 1002))->Text(), QStringLiteral("Version: 7.3.6"));
    EXPECT_FALSE(MainShown(&*w, 1010)) << "not an own brand";
    EXPECT_FALSE(MainShown(&*w, 1011));
    EXPECT_EQ(w->PictureMenu()->geometry(), QRect(3, 83, 1124, 780));
    // The device page reaches y = 83 + 697 = 780, past the bottom row at 751, so only stacking
    // order keeps the row's buttons reachable; the childAt checks below test exactly that.
    EXPECT_EQ(w.device->widget->geometry(), QRect(3, 83, 1124, 697));
    EXPECT_EQ(w.results->widget->geometry(), QRect(3, 83, 1124, 698));
    // This shows the device page, so the childAt checks run against a visible page that overlaps
    // the row.
    w->SelectRecoveryMode(2);
    w->show();
    EXPECT_EQ(w->childAt(40, 760), FindControl(&*w, 1009)) << "the device page must not cover the bottom row";
    EXPECT_EQ(w->childAt(120, 760), FindControl(&*w, 1008));
    for (int id = kCaptionCloseId; id <= kCaptionMenuId; ++id) EXPECT_TRUE(w->CaptionButton(id)->isVisible()) << id;
  }
  EditionValues values;
  values.Set(u"ShowServeQQ", u"1");
  BaseValue brand(u"Brand", u"Tolvek");
  MainWindowUnderTest w;
  w->resize(1130, 780);
  // With this brand, one more slot of the 86 px minimum sits between the web site button and
  // About.
  EXPECT_EQ(FindControl(&*w, 1008)->geometry().topLeft(), QPoint(FindControl(&*w, 1009)->geometry().right() + 1 + 86, 751));
  EXPECT_EQ(FindControl(&*w, 1011)->geometry(), QRect(1010, 40, 100, 32));
  EXPECT_EQ(FindControl(&*w, 1010)->geometry(), QRect(964, 5, 56, 21));
  EXPECT_TRUE(MainShown(&*w, 1010));
}

// Brands without a support dialog offer the service button only for a chat on the web: the
// messaging client's own links are never handed to the opener.
TEST(MainDialog, TheServiceButtonOfOtherBrandsOffersOnlyAWebChat) {
  SkinTestApp();
  OpenRecorder opened;
  EditionValues values;
  values.Set(u"ShowServeQQ", u"1").Set(u"QQ", u"55501");
  {
    MainWindowUnderTest w;
    // A plain number is not a web address, so no service button is offered.
    EXPECT_FALSE(MainShown(&*w, 1011));
  }
  values.Set(u"QQ", u"https://chat.unearth.example/support");
  MainWindowUnderTest w;
  ASSERT_TRUE(MainShown(&*w, 1011));
  // The click goes to the recorded launcher; the last argv entry is the address that was opened.
  static_cast<QAbstractButton*>(FindControl(&*w, 1011))->click();
  ASSERT_EQ(g_opened.size(), 1u);
  EXPECT_EQ(g_opened[0].back(), "https://chat.unearth.example/support");
}

TEST(MainDialog, CaptionAndContextMenus) {
  SkinTestApp();
  // The previous menu runner is kept so it can be put back at the end of the test.
  const MenuRunner before = SetMenuRunner(RecordMenu);
  g_menus.clear();
  EditionValues values;
  values.Set(u"Web", u"https://unearth.example");
  OpenRecorder opened;
  {
    MainWindowUnderTest w;
    // The recorded runner reports 1161 as the pick; the window reacts by opening the help page
    // under the web address.
    g_menuAnswer = 1161;
    w->ShowCaptionMenu(QPoint(10, 10));
    ASSERT_EQ(g_menus.size(), 1u);
    ASSERT_EQ(g_menus[0].size(), 4u);
    EXPECT_EQ(g_menus[0][0].text, QStringLiteral("1. About"));
    ASSERT_EQ(g_opened.size(), 1u);
    EXPECT_EQ(g_opened[0].back(), "https://unearth.example/help/help.html");
    w->ShowContextMenu(QPoint(10, 10));  // not an own brand: no menu
    EXPECT_EQ(g_menus.size(), 1u);
    g_menuAnswer = 0;
    // The recorded runner returns 0 here, so the click adds a menu but opens nothing.
    w->CaptionButton(kCaptionMenuId)->click();  // the caption's own menu button still works
    EXPECT_EQ(g_menus.size(), 2u);
  }
  // Under this brand the context menu is offered, with 8 rows; picking 1159 opens mov.html.
  BaseValue brand(u"Brand", u"Brisvane");
  MainWindowUnderTest w;
  g_menuAnswer = 1159;
  w->ShowContextMenu(QPoint(10, 10));
  ASSERT_EQ(g_menus.size(), 3u);
  EXPECT_EQ(g_menus[2].size(), 8u);
  EXPECT_EQ(g_opened.back().back(), "https://unearth.example/help/mov.html");
  g_menuAnswer = 1135;
  // The menu command runs a menu as well; pick 1135 opens the web address itself.
  w->OnCommand(kCmdMenuButton);
  EXPECT_EQ(g_menus.size(), 4u);
  EXPECT_EQ(g_opened.back().back(), "https://unearth.example");
  SetMenuRunner(before);
}

TEST(MainDialog, NoticeAdvertAndLastTick) {
  SkinTestApp();
  InstalledBridge installed;
  OpenRecorder opened;
  ResetOnlineNotice();
  {
    MainWindowUnderTest w;
    // An update notice with empty text shows no box and opens no link, even though it has an
    // address.
    SetPendingNotice(kNoticeNeedUpdate, u"", u"https://example.org/get");
    w->OnStartupTick(10);
    EXPECT_TRUE(installed.bridge.shown.empty()) << "an empty message shows nothing";
    EXPECT_TRUE(g_opened.empty()) << "and opens no link";
    // Each notice is reset once it is handled, so none stays pending for the next step or the
    // later windows.
    ResetOnlineNotice();
    SetPendingNotice(kNoticeNeedUpdate, u"Version 8 is out", u"https://example.org/get");
    w->OnStartupTick(10);
    ASSERT_EQ(installed.bridge.shown.size(), 1u);
    EXPECT_EQ(installed.bridge.shown[0], u"Version 8 is out");
    ASSERT_EQ(g_opened.size(), 1u);
    EXPECT_EQ(g_opened[0].back(), "https://example.org/get");
    ResetOnlineNotice();
  }
  const struct {
    const char16_t* advert;
    const char* text;
    const char* link;
  } adverts[] = {{u"T*http://h/a", "T", "http://h/a"}, {u"T", "T", ""}, {u"*x", "*x", ""}};
  for (const auto& a : adverts) {
    EditionValues values;
    values.Set(u"Advert", a.advert);
    MainWindowUnderTest w;
    EXPECT_FALSE(MainShown(&*w, 1034));
    // The advert link is hidden until the tick at 60.
    w->OnStartupTick(60);
    auto* link = static_cast<QAbstractButton*>(FindControl(&*w, 1034));
    EXPECT_TRUE(MainShown(&*w, 1034));
    EXPECT_EQ(link->text(), QString::fromUtf8(a.text));
    EXPECT_EQ(w->LinkAddress(), QString::fromUtf8(a.link));
    // A text without an address is no link: it cannot be clicked.
    EXPECT_EQ(link->isEnabled(), *a.link != '\0');
    g_opened.clear();
    link->click();
    // A click opens something only when the advert has an address.
    EXPECT_EQ(g_opened.size(), *a.link != '\0' ? 1u : 0u);
    if (!g_opened.empty()) {
      EXPECT_EQ(g_opened[0].back(), a.link);
    }
  }
  MainWindowUnderTest w;
  // The timer is started first so the check can show that the tick at 120 stopped it.
  w->StartupTimer().start();
  w->OnStartupTick(120);
  EXPECT_FALSE(w->StartupTimer().isActive());
}

// Copies the bytes of text, including any embedded NULs.
std::vector<std::byte> Datagram(std::string_view text) {
  const auto* b = reinterpret_cast<const std::byte*>(text.data());
  return {b, b + text.size()};
}

TEST(MainDialog, DeviceChangesRefreshOnceAfterABurst) {
  SkinTestApp();
  using namespace std::string_view_literals;
  // The ""sv literals keep their '\0' separators; a plain char pointer would end at the first NUL.
  const auto disk = Datagram("add@/devices/x/block/sdc\0SUBSYSTEM=block\0DEVTYPE=disk\0"sv);
  const auto keyboard = Datagram("add@/devices/x/input/input7\0SUBSYSTEM=input\0"sv);
  const auto net = Datagram("add@/devices/virtual/net/veth3\0SUBSYSTEM=net\0"sv);
  MainWindowUnderTest w;
  // Showing the device page performs its first refresh.
  w->SelectRecoveryMode(4);
  ASSERT_EQ(w.device->refreshes, 1);
  DeviceEventWatcher& events = *w->DeviceEvents();
  events.FeedDatagram(keyboard, 0);
  events.FeedDatagram(net, 0);
  // The input and net events are not disks, and the disk from a nonzero sender is dropped, so
  // neither timer is armed.
  events.FeedDatagram(disk, 1234);  // not the kernel
  EXPECT_FALSE(w->RefreshTimer(kDeviceArrivalTimer).isActive());
  EXPECT_FALSE(w->RefreshTimer(kDeviceRemovalTimer).isActive());

  // The burst: no refresh while it lasts, one a whole delay after its last event (the refresh
  // timer is precise: it never fires early).
  EXPECT_EQ(w->RefreshTimer(kDeviceArrivalTimer).timerType(), Qt::PreciseTimer);
  QElapsedTimer sinceLast;
  // Ten disk events arrive 50 ms apart. sinceLast restarts at each one, so after the wait it
  // measures the time since the last event.
  for (int i = 0; i < 10; ++i) {
    sinceLast.start();
    events.FeedDatagram(disk, 0);
    QTest::qWait(50);
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.device->refreshes > 1; }, kHangBoundMs));
  EXPECT_EQ(w.device->refreshes, 2);
  // The refresh came at least the whole delay after the last event, so each event restarted the
  // delay.
  EXPECT_GE(sinceLast.elapsed(), CQuorvexDlg::kRefreshDelayMs);
  // No second refresh follows within another 300 ms.
  QTest::qWait(300);
  EXPECT_EQ(w.device->refreshes, 2) << "one refresh per burst";

  // A hidden page is refreshed at its next showing.
  w->ShowModeMenu();
  EXPECT_EQ(w.device->clears, 1);
  // With the page hidden, the timer marks a refresh as pending instead of performing one.
  w->OnDeviceChanged(kDeviceRemovalTimer);
  w->OnRefreshTimer(kDeviceRemovalTimer);
  EXPECT_EQ(w.device->refreshes, 2);
  EXPECT_TRUE(w.device->refreshPending);
  // Showing the page again performs the pending refresh and clears the flag.
  w->SelectRecoveryMode(1);
  EXPECT_EQ(w.device->refreshes, 3);
  EXPECT_FALSE(w.device->refreshPending);
}

TEST(MainDialog, RefreshWaitsForAnOpenPick) {
  SkinTestApp();
  MainWindowUnderTest w;
  w->show();
  w->SelectRecoveryMode(6);
  ASSERT_EQ(w.device->refreshes, 1);
  // A modal QDialog parented to the window; exec() below runs a nested event loop until it is
  // rejected.
  QDialog pick(&*w);  // the panel's folder or file pick
  int refreshesDuringPick = -1;
  bool deferred = false;
  // Runs inside the pick's event loop: a device change arrives while the pick is open, then the
  // pick is rejected 100 ms later.
  QTimer::singleShot(50, &pick, [&] {
    w->OnDeviceChanged(kDeviceArrivalTimer);
    w->OnRefreshTimer(kDeviceArrivalTimer);
    refreshesDuringPick = w.device->refreshes;
    deferred = w->IsRefreshDeferred();
    QTimer::singleShot(100, &pick, &QDialog::reject);
  });
  pick.exec();
  EXPECT_EQ(refreshesDuringPick, 1);
  EXPECT_TRUE(deferred);
  // The deferred refresh runs once after the pick closes.
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.device->refreshes == 2; }, kHangBoundMs));
  EXPECT_EQ(w.device->refreshes, 2);
  EXPECT_FALSE(w->IsRefreshDeferred());
}

// Fake scan clock in seconds; whileShown adds 7 while a question is shown.
uint64_t g_now = 5000;
uint64_t FakeNow() { return g_now; }

TEST(MainDialog, VanishedDeviceQuestion) {
  SkinTestApp();
  InstalledBridge installed;
  MainScriptedBridge& bridge = installed.bridge;
  SetScanClock(FakeNow);
  // CurrentVolume is global, so it is saved here and restored at the end of the test.
  const VolumeRecord savedVolume = CurrentVolume;
  CurrentVolume.name = u"USB stick 16 GB";
  MainWindowUnderTest w;
  ScanState& state = w->ScanStateWord();
  ASSERT_NE(w->Target(), 0u);

  // Running: paused while asked; Retry runs it again and counts the paused seconds.
  ScanPaused.store(0);
  PausedSeconds.store(0);
  state.store(kScanRunning);
  // Answer 1 is Retry, and 0 is Cancel.
  bridge.answers = {1};
  uint32_t stateWhileAsked = 99;
  bridge.whileShown = [&] {
    stateWhileAsked = state.load();
    g_now += 7;
  };
  EXPECT_EQ(SendUiMessage(w->Target(), WM_USB_NEED_RETRY), 0);
  ASSERT_EQ(bridge.shown.size(), 1u);
  // rfind with position 0 works as a starts-with test: the question begins with the volume name
  // and a space.
  EXPECT_EQ(bridge.shown[0].rfind(u"USB stick 16 GB ", 0), 0u);
  // While the question is asked the scan is paused; afterwards it runs again, and the 7 fake
  // seconds go to PausedSeconds.
  EXPECT_EQ(stateWhileAsked, kScanPaused);
  EXPECT_EQ(state.load(), kScanRunning);
  EXPECT_EQ(PausedSeconds.load(), 7u);
  EXPECT_EQ(ScanPaused.load(), 0u);
  EXPECT_EQ(w.results->resumed, 0);

  // Paused by the user: Retry resumes it and the Pause button comes back.
  state.store(kScanPaused);
  bridge.answers = {1};
  w->OnUsbNeedRetry();
  EXPECT_EQ(state.load(), kScanRunning);
  EXPECT_EQ(w.results->resumed, 1);

  // Cancel: stop requested, back to the device page.
  w->ShowResultsPage();
  EXPECT_TRUE(w.device->widget->isHidden());
  bridge.answers = {0};
  w->OnUsbNeedRetry();
  EXPECT_EQ(state.load(), kScanStopRequested);
  EXPECT_FALSE(w.device->widget->isHidden());
  EXPECT_TRUE(w.device->shown);
  EXPECT_EQ(w.results->hint, QStringLiteral("Check the files to recover, then click Recover."));

  // A scan told to stop is not asked about.
  const size_t asked = bridge.shown.size();
  // With a stop already requested, no question is asked and the handler returns 0.
  EXPECT_EQ(w->OnUsbNeedRetry(), 0);
  EXPECT_EQ(bridge.shown.size(), asked);
  EXPECT_EQ(state.load(), kScanStopRequested);

  // The other scan messages go to the results page.
  SendUiMessage(w->Target(), WM_SCAN_ORGANIZING);
  SendUiMessage(w->Target(), WM_SCAN_FINISHED);
  SendUiMessage(w->Target(), WM_FIRST_RESULTS);
  EXPECT_EQ(w.results->organizing, 1);
  EXPECT_EQ(w.results->finished, 1);
  EXPECT_EQ(w.results->first, 1);
  // A scan that could not start: the device page it returns to reads its list again.
  w.device->refreshPending = false;
  SendUiMessage(w->Target(), WM_SCAN_NOT_STARTED);
  EXPECT_EQ(w.results->notStarted, 1);
  EXPECT_TRUE(w.device->refreshPending);
  CurrentVolume = savedVolume;
  // The real seconds clock is put back for later tests.
  SetScanClock(SteadyClockSeconds);
}

}  // namespace
