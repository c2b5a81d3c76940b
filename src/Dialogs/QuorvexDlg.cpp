/*
 * Builds and runs the main window: it finds the banner and bottom-row controls by id in the main
 * template, stacks the two mode menus, the device page and the results page in one area, and joins
 * the device page to the results page's scan state word. A chosen mode goes from a menu's
 * ModeChosen through SelectRecoveryMode to the device page, and ShowResultsPage and
 * BackToDevicePage swap the two pages. Device change events restart a one-shot timer whose end
 * refreshes the device list, or defers the refresh while a modal dialog runs. Scan thread messages
 * arrive through the UI bridge. RequestQuit sets quitting_, which every later event handler
 * checks, then sets the stop words and ends the open dialogs.
 */
#include "Dialogs/QuorvexDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <atomic>

#include "Base/AppFacts.h"
#include "Base/ConfigStore.h"
#include "Base/ElevatedRestart.h"
#include "Base/EventReport.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/OnlineNotice.h"
#include "Base/Paths.h"
#include "Base/Progress.h"
#include "Base/RunJournal.h"
#include "Base/Seams.h"
#include "Base/SkinPictures.h"
#include "Base/Trace.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "Dialogs/AboutDlg.h"
#include "Dialogs/BitMenuDlg.h"
#include "Dialogs/MainMenuDlg.h"
#include "Dialogs/SupporterDlg.h"
#include "Dialogs/Templates.h"
#include "FoundFiles/FoundFileStore.h"
#include "Skin/DrawPic.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinStatic.h"
#include "Skin/UiFonts.h"

namespace {

// Tick numbers at which OnStartupTick acts; other numbers do nothing. At 500 ms per tick they fall
// at half a second, 5 s, 30 s and 60 s after start, and tick 120 also stops the timer.
constexpr uint32_t kTickJournal = 1, kTickNotice = 10, kTickAdvert = 60, kTickLast = 120;
// The y at which every page starts, below the banner. OnSkinSize subtracts it from the height:
// with cy 600 the device page is 517 px high.
constexpr int kPageTop = 83;
// Least width of a bottom-row slot, and also the step that the about button moves right while the
// service button is visible.
constexpr int kBottomSlot = 86;

QString QuorvexQ(const std::u16string& text) { return QString::fromStdU16String(text); }
QString QuorvexLang(const char16_t* key) { return QuorvexQ(GetLangText(key)); }
// True only when the stored text equals value exactly; any other text counts as off.
bool Setting(const char16_t* key, const char16_t* value) { return GetSoftCfg(key) == value; }
// The service button of other brands opens only a web chat: a messaging client's own link is
// never handed to the opener.
bool HasWebChat() { return IsOpenableWebAddress(SupportChatAddress(QuorvexQ(GetSoftCfg(u"QQ"))).toStdU16String()); }

// Read anew by each RunMenuRows, so a runner installed later serves the next menu; with none
// installed every menu answers 0.
Seam<MenuRunner> g_menuRunner{"MenuRunner", SeamSide::kApplication};

// While the window quits, every dialog that still opens (a worker's late question) ends at once
// with its second button.
class QuitDialogFilter : public QObject {
 public:
  explicit QuitDialogFilter(QWidget* mainWindow) : mainWindow_(mainWindow) {}

 protected:
  // Once installed, this sees the Show of every object in the application. The reject is queued so
  // that it runs after the dialog has shown and its own loop is running. Returning false lets the
  // show go on.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      auto* dialog = qobject_cast<QDialog*>(watched);
      if (dialog != nullptr && dialog != mainWindow_ && dialog->isWindow())
        QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  QWidget* mainWindow_;  // not owned
};

}  // namespace

MenuRunner SetMenuRunner(MenuRunner runner) { return g_menuRunner.Set(runner); }

// exec blocks until a choice or a dismissal. A dismissal gives no action and so command 0, which
// the callers ignore; otherwise the command is the data that AddMenuRows stored.
int RunWithQMenu(QWidget* owner, const std::vector<MenuRow>& rows, QPoint at) {
  QMenu menu(owner);
  AddMenuRows(menu, rows);
  QAction* chosen = menu.exec(at);
  return chosen != nullptr ? chosen->data().toInt() : 0;
}

void AddMenuRows(QMenu& menu, const std::vector<MenuRow>& rows) {
  for (const MenuRow& row : rows) {
    QAction* action = menu.addAction(row.text);
    action->setData(row.command);
    // Row picture n is the resource ":/res/n.bmp"; a row with 0 gets no icon.
    if (row.bitmap != 0) action->setIcon(QIcon(QPixmap(QStringLiteral(":/res/%1.bmp").arg(row.bitmap))));
  }
}

int RunMenuRows(QWidget* owner, const std::vector<MenuRow>& rows, QPoint at) {
  const MenuRunner runner = g_menuRunner.Get();
  return runner != nullptr ? runner(owner, rows, at) : 0;
}

// The template must hold the controls with these ids and types, because later lines use the
// looked-up pointers without a check.
CQuorvexDlg::CQuorvexDlg(const MainWindowPageMakers& pages, QWidget* parent, DeviceEventWatcher::Source deviceSource)
    : CSkinDialogEx(FindDialogTemplate(kMainWindowTemplate)->dialog, parent),
      startupTimer_(this),
      arrivalTimer_(this),
      removalTimer_(this),
      restartPoll_(this) {
  NameDialogWindow(this, kMainWindowTemplate);
  linkAddress_ = QuorvexQ(GetSoftCfg(u"Web"));
  CreateTemplateControls(this, *FindDialogTemplate(kMainWindowTemplate));
  website_ = qobject_cast<CSkinButton*>(FindControl(this, 1009));
  about_ = qobject_cast<CSkinButton*>(FindControl(this, 1008));
  menu_ = qobject_cast<CSkinButton*>(FindControl(this, 1010));
  version_ = qobject_cast<CTransparentStatic*>(FindControl(this, 1002));
  link_ = qobject_cast<CBmpButton*>(FindControl(this, 1034));
  service_ = qobject_cast<CBmpButton*>(FindControl(this, 1011));

  LoadAppIcon();
  // All four caption buttons, the menu one included; no smaller than 800 x 600.
  for (int id = kCaptionCloseId; id <= kCaptionMenuId; ++id)
    if (CBmpButton* button = CaptionButton(id)) button->show();
  SetMinTrackSize(QSize(800, 600));
  connect(this, &CSkinDialogEx::CaptionMenu, this, [this] { ShowCaptionMenu(QCursor::pos()); });

  // Texts, pictures, fonts.
  website_->setText(LangTextOr(QStringLiteral("Website"), QStringLiteral("Website")));
  about_->setText(LangTextOr(QStringLiteral("About"), QStringLiteral("About")));
  service_->setText(GetBaseCfg(u"Brand") == u"Dremlock" ? QStringLiteral("客服在线") : QuorvexLang(u"ServiceQQ"));
  for (CSkinButton* button : {website_, about_}) {
    button->SetImages(356, 361, 361, 356, 356);
    button->SetIconSize(20);
    button->setFont(UiSharedMinFont());
  }
  website_->setIcon(QIcon(QStringLiteral(":/res/357.png")));
  about_->setIcon(QIcon(QStringLiteral(":/res/358.png")));
  menu_->SetImages(401, 400, 400, 401, 401);
  menu_->SetIconSize(16);
  menu_->setIcon(QIcon(QStringLiteral(":/res/404.png")));
  menu_->SetTextColour(0xFFFFFF);
  menu_->setFont(UiSharedMinFont());
  version_->SetLabelFont(UiSharedMinFont());
  link_->setFont(UiSharedMinFont());
  service_->setFont(UiSharedMinFont());
  link_->SetBitmaps(GetSkinPicture(u"Other/HelpVideoLinkN.bmp"), GetSkinPicture(u"Other/HelpVideoLinkU.bmp"));
  service_->SetBitmaps(GetSkinPicture(u"Other/QQN.bmp"), GetSkinPicture(u"Other/QQU.bmp"));
  // Without a web address the button would open nothing: it is not shown.
  website_->setVisible(HasWebsite());
  about_->show();
  version_->show();
  service_->setVisible(Setting(u"ShowServeQQ", u"1") && (IsOwnBrand() || HasWebChat()));
  for (int id : {kCmdWebsiteButton, kCmdAboutButton, kCmdMenuButton}) {
    auto* button = qobject_cast<QAbstractButton*>(FindControl(this, id));
    connect(button, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
  }
  connect(link_, &QAbstractButton::clicked, this, [this] { OnCommand(kCmdLinkButton); });
  connect(service_, &QAbstractButton::clicked, this, [this] { OnCommand(kCmdServiceButton); });

  // The pages, each above the one before: picture menu, classic menu, device page, results page.
  newMenu_ = Setting(u"NewMenu", u"1");
  pictureMenu_ = new CBitMenuDlg(this);
  classicMenu_ = new CMainMenuDlg(this);
  device_ = pages.device(this, *this);
  results_ = pages.results(this, *this);
  // Both pages now read one atomic word. results_ is declared before device_, so it is destroyed
  // after it and the pointer stays valid for the device page's whole life.
  device_->SetScanStateWord(&results_->ScanStateWord());
  for (QWidget* page : {static_cast<QWidget*>(pictureMenu_), static_cast<QWidget*>(classicMenu_), device_->Widget(),
                        results_->Widget()}) {
    // This geometry is provisional: OnSkinSize below sets the real one. Raising in list order
    // leaves the results page on top and the device page above both menus.
    page->setGeometry(3, kPageTop, 904, 300);
    page->raise();
  }
  pictureMenu_->setVisible(newMenu_);
  classicMenu_->setVisible(!newMenu_);
  device_->Widget()->hide();
  results_->Widget()->hide();
  connect(pictureMenu_, &CBitMenuDlg::ModeChosen, this, &CQuorvexDlg::SelectRecoveryMode);
  connect(classicMenu_, &CMainMenuDlg::ModeChosen, this, &CQuorvexDlg::SelectRecoveryMode);
  // OnSkinSize returns at once until this is set, because before this point it would touch pages
  // that do not exist yet.
  pagesMade_ = true;
  // The bottom row, the version and the caption's button stay above the pages.
  for (QWidget* control : {static_cast<QWidget*>(website_), static_cast<QWidget*>(about_),
                           static_cast<QWidget*>(version_), static_cast<QWidget*>(menu_)})
    control->raise();
  OnSkinSize(width(), height());

  SetBackground(GetSkinPicture(u"Dlg/MainDlg.bmp"));
  SetTitle(QuorvexQ(GetSoftCfg(u"LocalName")));

  // The start page. Its device list is read once the event loop runs, so the window (and the
  // application's quit signals) are ready while the enumeration asks its questions.
  if (Setting(u"ShowDev", u"1")) {
    // With EN the device page opens straight away in mode 7 and reads its list later. Other
    // languages go through SelectRecoveryMode(1). Both lambdas recheck quitting_, because a quit
    // can begin before the queued call runs, and the EN one skips the read if another path already
    // did it.
    if (GetBaseCfg(u"Language") == u"EN") {
      device_->Prepare(7);
      device_->SetShown(true);
      device_->SetRefreshPending(true);
      device_->Widget()->show();
      QMetaObject::invokeMethod(this, [this] {
        if (quitting_ || !device_->IsShown() || !device_->RefreshPending()) return;
        device_->SetRefreshPending(false);
        device_->RefreshDevices();
        device_->LayOut();
      }, Qt::QueuedConnection);
    } else {
      QMetaObject::invokeMethod(this, [this] {
        if (!quitting_) SelectRecoveryMode(1);
      }, Qt::QueuedConnection);
    }
  }
  menu_->setVisible(IsOwnBrand());

  startupTimer_.setInterval(kStartupTimerMs);
  // The count goes up before the call, so the first timeout passes 1, which is kTickJournal.
  connect(&startupTimer_, &QTimer::timeout, this, [this] { OnStartupTick(++startupTicks_); });
  startupTimer_.start();
  // Both refresh timers fire once, 1000 ms after their last start.
  for (QTimer* timer : {&arrivalTimer_, &removalTimer_}) {
    timer->setSingleShot(true);
    timer->setInterval(kRefreshDelayMs);
    // A coarse timer may fire up to 5 % early: the refresh never comes before the whole delay.
    timer->setTimerType(Qt::PreciseTimer);
  }
  // Started only by a successful RestartWithDiskRights, and stopped by OnRestartPoll.
  restartPoll_.setInterval(100);
  connect(&restartPoll_, &QTimer::timeout, this, &CQuorvexDlg::OnRestartPoll);
  connect(&arrivalTimer_, &QTimer::timeout, this, [this] { OnRefreshTimer(kDeviceArrivalTimer); });
  connect(&removalTimer_, &QTimer::timeout, this, [this] { OnRefreshTimer(kDeviceRemovalTimer); });
  deviceEvents_ = std::make_unique<DeviceEventWatcher>(deviceSource);
  connect(deviceEvents_.get(), &DeviceEventWatcher::DeviceChanged, this, &CQuorvexDlg::OnDeviceChanged);

  // Without a bridge target_ stays 0, and the destructor skips the unregistering.
  if (UiBridge* bridge = CurrentUiBridge())
    target_ = bridge->RegisterTarget(
        [this](uint32_t msg, uint64_t wParam, int64_t lParam) { return OnBridgeMessage(msg, wParam, lParam); });
}

// Unregistering stops bridge messages from reaching a window that is being destroyed. The filter
// exists only if RequestQuit installed it.
CQuorvexDlg::~CQuorvexDlg() {
  if (target_ != 0)
    if (UiBridge* bridge = CurrentUiBridge()) bridge->UnregisterTarget(target_);
  if (quitFilter_) qApp->removeEventFilter(quitFilter_.get());
}

// ---- Pages ----

void CQuorvexDlg::SelectRecoveryMode(int mode) {
  const std::u16string report = ModeReportText(mode);
  if (!report.empty()) SendEventReport(28, report, true);
  device_->Prepare(mode);
  device_->SetRefreshPending(true);
  device_->Widget()->show();
  device_->SetShown(true);
  if (device_->RefreshPending()) {
    device_->SetRefreshPending(false);
    device_->RefreshDevices();
  }
  device_->LayOut();
}

// Only the device page is hidden and emptied here; the results page is left as it is.
void CQuorvexDlg::ShowModeMenu() {
  pictureMenu_->setVisible(newMenu_);
  classicMenu_->setVisible(!newMenu_);
  device_->Widget()->hide();
  device_->SetShown(false);
  device_->ClearPanel();
}

void CQuorvexDlg::ShowResultsPage() {
  results_->BeginScan();
  results_->Widget()->show();
  device_->Widget()->hide();
  device_->SetShown(false);
}

// The list is read again when a change or WM_SCAN_NOT_STARTED marked it pending while the page was
// hidden. Otherwise the panel is rebuilt from the list it already has.
void CQuorvexDlg::BackToDevicePage() {
  device_->Widget()->show();
  device_->SetShown(true);
  if (device_->RefreshPending()) {
    device_->SetRefreshPending(false);
    device_->RefreshDevices();
  } else {
    device_->RebuildPanel();
  }
  device_->LayOut();
  results_->SetHint(QuorvexLang(u"SelAndSave"));
  results_->Widget()->hide();
}

void CQuorvexDlg::PlaceMainWindow(bool full) {
  if (!full) {
    // No window of size 0 on X11: it stays hidden until the splash has ended.
    hide();
    return;
  }
  // Without any screen it lays out in an assumed 1280 x 1024 area.
  QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
  const QRect available = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1280, 1024);
  setGeometry(MainWindowRect(available, true));
  show();
  raise();
  activateWindow();
}

// ---- Layout and banner ----

void CQuorvexDlg::OnSkinSize(int cx, int cy) {
  if (!pagesMade_) return;
  // The bottom row's slots are 86 px wide, or as wide as a label with its icon needs.
  auto slotWidth = [](const CSkinButton* button) {
    return std::max(kBottomSlot, QFontMetrics(button->font()).horizontalAdvance(button->text()) + 20 + 2 + 5 + 12);
  };
  int slot = 5;
  website_->setGeometry(slot, cy - 29, slotWidth(website_), 25);
  if (!website_->isHidden()) slot += slotWidth(website_);
  // The service button itself sits in the banner at the top right. In the bottom row it leaves an
  // empty 86 px slot before the about button: with an 86 px website slot, about starts at x 177
  // instead of 91.
  if (!service_->isHidden()) {
    slot += kBottomSlot;
    service_->setGeometry(cx - 120, 40, 100, 32);
  }
  about_->setGeometry(slot, cy - 29, slotWidth(about_), 25);
  version_->SetText(QuorvexLang(u"Version") + QStringLiteral(": ") + QString::fromLatin1(kProgramVersion));
  // The version text ends 6 px from the right edge, as wide as it is.
  const int versionWidth = std::max(72, QFontMetrics(UiSharedMinFont()).horizontalAdvance(version_->Text()) + 4);
  // With cx 800 and a 100 px text, the width is 104 and x is 800 - 104 - 6 = 690; short texts
  // still get 72 px.
  version_->setGeometry(cx - versionWidth - 6, cy - 25, versionWidth, 22);
  menu_->setGeometry(cx - 166, 5, 56, 21);
  menu_->setVisible(IsOwnBrand());
  link_->setGeometry(300, 27, 360, 32);
  pictureMenu_->setGeometry(3, kPageTop, cx - 6, cy);
  classicMenu_->setGeometry(3, kPageTop, cx - 6, cy);
  device_->Widget()->setGeometry(3, kPageTop, cx - 6, cy - kPageTop);
  results_->Widget()->setGeometry(3, kPageTop, cx - 6, cy - kPageTop + 1);
  device_->LayOut();
}

void CQuorvexDlg::OnDrawSkin(QPainter& painter) {
  // The banner picture carries the logo and no text: the product's name is drawn on it in the
  // place it takes where there is no banner at all.
  const std::u16string banner = u"Banner/" + GetBaseCfg(u"Version") + u".bmp";
  // The banner file is named by the base configuration's Version value; without such a picture
  // only the title text is drawn.
  if (const SkinPicture* picture = GetSkinPicture(banner)) {
    DrawPic(picture->data, picture->length, painter, 0, 0);
    textLog_.Clear();  // the title lies under the banner
  }
  painter.save();
  painter.setPen(QColor(0xFF, 0xFF, 0xFF));
  painter.setFont(CreateUiFont(QStringLiteral("Banner")));
  DrawSkinText(painter, textLog_, this, QRect(QPoint(75, 19), QPoint(674, 63)), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QuorvexQ(GetSoftCfg(u"LocalName")));
  painter.restore();
}

// ---- Commands and menus ----

void CQuorvexDlg::OnCommand(int id) {
  switch (id) {
    case kCmdWebsiteButton:
    case kCmdMenuWebsite:
      OpenWebPageOrTell(QuorvexQ(GetSoftCfg(u"Web")));
      return;
    case kCmdAboutButton:
    case kCmdMenuAbout: {
      CAboutDlg about(this);
      about.exec();
      return;
    }
    case kCmdLinkButton:
      OpenWebPageOrTell(linkAddress_);
      return;
    case kCmdServiceButton:
      // Own brands get the support dialog; others get only a web chat address that HasWebChat
      // accepts, and otherwise nothing happens.
      if (IsOwnBrand()) {
        CSupporterDlg support(this);
        support.SetMode(0);
        support.exec();
      } else {
        // Only a web chat; a messaging client's own link is never handed to the opener.
        const QString chat = SupportChatAddress(QuorvexQ(GetSoftCfg(u"QQ")));
        if (HasWebChat()) OpenWebPageOrTell(chat);
      }
      return;
    case kCmdMenuButton:
      ShowCaptionMenu(menu_->mapToGlobal(QPoint(0, menu_->height())));
      return;
  }
  // Help commands are a range, so they are handled after the switch, whose cases all return.
  if (id >= kCmdHelpFirst && id <= kCmdHelpLast) OpenHelpPageOrTell(HelpPagePath(id));
}

void CQuorvexDlg::ShowCaptionMenu(QPoint at) {
  // 0 means the menu was dismissed or no runner is installed.
  const int command = RunMenuRows(this, CaptionMenuRows(), at);
  if (command != 0) OnCommand(command);
}

void CQuorvexDlg::ShowContextMenu(QPoint at) {
  // Other brands get no context menu at all.
  if (!IsOwnBrand()) return;
  const int command = RunMenuRows(this, ContextMenuRows(), at);
  if (command != 0) OnCommand(command);
}

void CQuorvexDlg::mousePressEvent(QMouseEvent* event) {
  // The menu runs first, and the base press handling follows only after the menu has closed.
  if (event->button() == Qt::RightButton) ShowContextMenu(event->globalPosition().toPoint());
  CSkinDialogEx::mousePressEvent(event);
}

// ---- Start-up ticks ----

void CQuorvexDlg::OnStartupTick(uint32_t n) {
  switch (n) {
    case kTickJournal:
      if (Setting(u"ShowDev", u"1")) device_->RepaintPanel();
      AppendRunInfo(kRunStarted);
      // (No stay-on-top state to drop: the window was never made topmost here.)
      if (CheckLastRunFailed() == 1 && IsOwnBrand()) {
        CSupporterDlg support(this);
        support.SetMode(0);
        support.exec();
      }
      break;
    case kTickNotice:
      ShowPendingNotice();
      break;
    case kTickAdvert:
      ShowAdvert();
      break;
    case kTickLast:
      SendEventReportOnce(u"Time out");
      startupTimer_.stop();
      break;
  }
}

// Nothing happens for priority 0 or an empty message. The link opens after the message box closes,
// and a must-update notice also reports exception 1.
void CQuorvexDlg::ShowPendingNotice() {
  const PendingNoticeValue notice = GetPendingNotice();
  if (notice.priority == 0 || notice.message.empty()) return;
  ShowMessage(notice.message);
  if (!notice.link.empty()) OpenWebPageOrTell(QString::fromStdU16String(notice.link));
  if (notice.priority == kNoticeMustUpdate) ReportException(1, u"Must update!");
}

// An empty advert leaves the link button and its address as they were. Otherwise the button shows
// the advert's text, also as its tooltip, and gets the advert's address.
void CQuorvexDlg::ShowAdvert() {
  const QString advert = QuorvexQ(GetSoftCfg(u"Advert"));
  if (advert.isEmpty()) return;
  const AdvertParts parts = SplitAdvert(advert);
  link_->setText(parts.text);
  link_->setToolTip(parts.text);
  link_->show();
  linkAddress_ = parts.link;
  // A text without an address is a notice, not a link.
  link_->setEnabled(!linkAddress_.isEmpty());
}

// ---- Device changes ----

void CQuorvexDlg::OnDeviceChanged(int timerId) {
  // Once the quit has begun no refresh is armed, and RequestQuit has already stopped both timers.
  if (quitting_) return;
  RefreshTimer(timerId).start();  // a running timer starts over: one refresh after a burst
}

// A removal sets bit 2 and an arrival sets bit 1. An arrival and a removal under one dialog give
// 3, and one later refresh covers both.
void CQuorvexDlg::OnRefreshTimer(int timerId) {
  RefreshTimer(timerId).stop();
  QWidget* modal = QApplication::activeModalWidget();
  if (modal != nullptr && modal != this) {
    // A rebuild now would free the panel's tiles under a running pick or question.
    deferredRefresh_ |= timerId == kDeviceRemovalTimer ? 2 : 1;
    return;
  }
  RunRefresh();
}

// The bits are cleared first, even while quitting, so event() stops queueing refreshes. A hidden
// page is only marked, and the next BackToDevicePage or SelectRecoveryMode reads its list.
void CQuorvexDlg::RunRefresh() {
  deferredRefresh_ = 0;
  if (quitting_) return;
  if (device_->IsShown()) device_->RefreshDevices();
  else device_->SetRefreshPending(true);
}

bool CQuorvexDlg::event(QEvent* e) {
  const bool handled = CSkinDialogEx::event(e);
  // WindowUnblocked arrives when a modal dialog has closed. If another modal dialog is still
  // active, the refresh waits for its unblock. The call is queued so that it runs after the
  // closing dialog's handling, and it rechecks the bits in case RunRefresh has already run.
  if (deferredRefresh_ != 0 && e->type() == QEvent::WindowUnblocked) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == this) QMetaObject::invokeMethod(this, [this] {
        if (deferredRefresh_ != 0) RunRefresh();
      }, Qt::QueuedConnection);
  }
  return handled;
}

// ---- Scan messages ----

int64_t CQuorvexDlg::OnBridgeMessage(uint32_t msg, uint64_t, int64_t) {
  // Every message answers 0, including unknown ones.
  switch (msg) {
    case WM_USB_NEED_RETRY: return OnUsbNeedRetry();
    case WM_SCAN_ORGANIZING: results_->OnScanOrganizing(); return 0;
    case WM_SCAN_FINISHED: results_->OnScanFinished(); return 0;
    case WM_SCAN_NOT_STARTED:
      // The device may have gone (detached, emptied): the page it returns to reads the list again.
      device_->SetRefreshPending(true);
      results_->OnScanNotStarted();
      return 0;
    case WM_FIRST_RESULTS: results_->OnFirstResults(); return 0;
  }
  return 0;
}

int64_t CQuorvexDlg::OnUsbNeedRetry() {
  // A running scan is paused with its clock here, while a scan the user had paused stays paused.
  // The state is read again after the question, because Back or a quit may happen while the box is
  // open. Retry sets running and resumes the clock, and if the user had paused, the results page
  // is also told of the resume. Cancel, or a stop during the question, sends the results page back
  // unless a quit is under way.
  ScanState& state = ScanStateWord();
  // A scan told to stop (Back, quit) is not asked about: Retry would start it again.
  if (quitting_ || IsAppExiting() || state.load() == kScanStopRequested) return 0;
  const bool userPaused = state.load() == kScanPaused;
  if (state.load() == kScanRunning) {
    SetScanState(state, kScanPaused);
    PauseScanClock();
  }
  const VolumeRecord device = ScannedDevice();
  const std::u16string question = device.name + u" " + GetLangText(u"UsbNeedRetry");
  const uint32_t answer = ShowMessage(question, GetLangText(u"Retry"), GetLangText(u"Cancel"));
  if (answer == 1 && !quitting_ && !IsAppExiting() && state.load() != kScanStopRequested) {
    SetScanState(state, kScanRunning);
    ResumeScanClock();
    if (userPaused) results_->OnScanResumed();
  } else if (!quitting_) {
    results_->OnBack();
  }
  return 0;
}

// ---- Quit ----

void CQuorvexDlg::RestartWithDiskRights() {
  // Only one attempt runs at a time. A failure to start is told at once, and a start that succeeds
  // is followed by the 100 ms poll.
  if (quitting_ || restart_) return;
  restart_ = std::make_unique<ElevatedRestart>();
  if (!restart_->Start(RunningProgramPath())) {
    const std::u16string why = restart_->FailureText();
    restart_.reset();
    ShowMessage(FormatText(GetLangText(u"RestartAsAdminFailed"), {FormatArg(why)}));
    return;
  }
  restartPoll_.start();
}

void CQuorvexDlg::OnRestartPoll() {
  if (!restart_) return restartPoll_.stop();
  // When the new run has started, this one quits without the question. A failure later on is told
  // only if no quit has begun meanwhile.
  switch (restart_->Poll()) {
    case ElevatedRestart::State::kWaiting:
      return;
    case ElevatedRestart::State::kStarted:
      restartPoll_.stop();
      restart_.reset();
      Trace(u"The run with administrator rights has started: this one ends");
      RequestQuit(false);
      return;
    case ElevatedRestart::State::kFailed: {
      restartPoll_.stop();
      const std::u16string why = restart_->FailureText();
      restart_.reset();
      if (!quitting_) ShowMessage(FormatText(GetLangText(u"RestartAsAdminFailed"), {FormatArg(why)}));
      return;
    }
  }
}

void CQuorvexDlg::closeEvent(QCloseEvent* event) {
  // Ignoring the event keeps the window open; RequestQuit decides, and ends the window through
  // done() if the quit goes ahead.
  event->ignore();
  RequestQuit(true);
}

void CQuorvexDlg::RequestQuit(bool ask) {
  if (quitting_) return;
  if (ask && ShowMessage(GetLangText(u"SureQuit"), GetLangText(u"Exit"), GetLangText(u"Cancel")) != 1) return;
  // The question's box runs a nested loop, in which a quit signal can call RequestQuit(false) and
  // start the quit first.
  if (quitting_) return;  // a quit signal came while the question was open
  quitting_ = true;
  startupTimer_.stop();
  arrivalTimer_.stop();
  removalTimer_.stop();
  // Stop words first (so nothing waits for a paused scan), then the open boxes.
  SetAppExiting();
  SetScanState(ScanStateWord(), kScanStopRequested);
  PressProgressStop();
  // The filter goes in before EndOpenDialogs, so that a dialog opened while the others end is
  // rejected as well.
  quitFilter_ = std::make_unique<QuitDialogFilter>(this);
  qApp->installEventFilter(quitFilter_.get());
  EndOpenDialogs();
  ReportFatalError(GetRunIdText());
  done(QDialog::Rejected);
  emit Ended();
}

// Rejects every visible top-level dialog except this window, then closes the active popup so that
// its exec returns.
void CQuorvexDlg::EndOpenDialogs() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(window);
    if (dialog != nullptr && dialog != this && dialog->isVisible()) dialog->reject();
  }
  if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
}
