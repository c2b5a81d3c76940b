#include "App/AppObject.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include "App/AppMainWindow.h"
#include "Dialogs/MainWindowParts.h"
#include "Dialogs/QuorvexDlg.h"
#include "App/MachineIdentity.h"
#include "App/QuitSignals.h"
#include "App/SingleInstance.h"
#include "Base/AppFacts.h"
#include "Base/CheckedHeap.h"
#include "Base/CrashReport.h"
#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/ElevatedRestart.h"
#include "Base/EventReport.h"
#include "Base/Format.h"
#include "Base/IniFile.h"
#include "Base/LanguageTable.h"
#include "Base/OnlineNotice.h"
#include "Base/OsVersion.h"
#include "Base/Paths.h"
#include "Base/Progress.h"
#include "Base/RunJournal.h"
#include "Base/Settings.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "Dialogs/DeepScanSetDlg.h"
#include "Dialogs/ProgressDlg.h"
#include "Dialogs/SaveParamDlg.h"
#include "Dialogs/PreviewDlg.h"
#include "Dialogs/PreviewVideo.h"
#include "Skin/PicWnd.h"
#include "DiskAccess/Devices.h"
#include "ParseFileSystem/VolumeDispatch.h"
#include "Recover/DiskImage.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/FileFilter.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "Platform/UiBridge.h"
#include "Player/MpvPlayerKernel.h"
#include "Player/PlayerPlugin.h"
#include "Recover/PreviewQueue.h"
#include "Recover/RecoverJobs.h"
#include "ScanSave/EngineSeams.h"
#include "Skin/SkinDraw.h"
#include "Skin/SplashWnd.h"
#include "Skin/UiFonts.h"

namespace {

QWidget* g_mainWindow = nullptr;  // GUI thread only
CQuorvexDlg* g_mainDialog = nullptr;  // GUI thread only

// The splash has ended: the main window takes its full size.
void PlaceMainDialogAfterSplash() {
  if (g_mainDialog != nullptr) g_mainDialog->PlaceMainWindow(true);
}

bool PickFolderWithDialog(std::u16string_view title, std::u16string& path) {
  const QString chosen = QFileDialog::getExistingDirectory(
      g_mainWindow, QString::fromUtf16(title.data(), static_cast<qsizetype>(title.size())));
  if (chosen.isEmpty()) return false;
  path = chosen.toStdU16String();
  return true;
}

QString ToQString(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

bool CenterOverMainWindow(QWidget* window, int height, int width) {
  if (g_mainWindow == nullptr) return false;
  const QSize size(width != 0 ? width : window->width(), height != 0 ? height : window->height());
  window->resize(size);
  const QRect main = g_mainWindow->frameGeometry();
  window->move(main.center() - QPoint(size.width() / 2, size.height() / 2));
  return true;
}

// The stop of a running scan: the state words read 2 and the ring's waiters are woken.
void StopScanWorkers(UnearthApp& app) {
  SetScanState(app.scanState, kScanStopRequested);
  if (std::atomic<uint32_t>* main = GetMainScanStateWord()) SetScanState(*main, kScanStopRequested);
}

}  // namespace

bool PickCloneTargetWithDialog(std::u16string_view defaultName, std::u16string_view suffix, std::u16string& path) {
  QFileDialog dialog(g_mainWindow);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  dialog.setDefaultSuffix(ToQString(suffix));
  dialog.setNameFilter(QStringLiteral("*.") + ToQString(suffix));
  dialog.selectFile(ToQString(defaultName) + QStringLiteral(".") + ToQString(suffix));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  path = dialog.selectedFiles().first().toStdU16String();
  return !path.empty();
}

namespace {

void StopOwnWorkers(UnearthApp& app) {
  StopScanWorkers(app);
  PressProgressStop();  // a running recovery or enumeration job
  StopOnlineNotice();
}

// Tells the preview worker to end; StopPreviewWorker then waits for it.
void AskPreviewWorkerToStop() {
  PreviewService& preview = ThePreviewService();
  {
    std::lock_guard lock(preview.PreviewQueueLock);
    preview.PreviewWorkerStop.store(true);
    preview.fullPreviewDrawingStop.store(true);
    preview.wakeSignalled = true;
  }
  preview.PreviewWakeEvent.notify_all();
}

// Runs on a helper thread: joins every worker in turn. Each join is unbounded here (a join that
// gave up would let the shutdown free what a stuck worker still uses); the caller bounds the whole.
void JoinAllWorkers(UnearthApp& app, const std::vector<ShutdownWorker>& extra) {
  constexpr uint32_t kUnbounded = UINT32_MAX;
  if (app.startThread.joinable()) app.startThread.join();
  JoinDeepScan();
  JoinRecoverWorker(kUnbounded);
  JoinProgressJobWorkers(kUnbounded);
  for (const ShutdownWorker& worker : extra)
    if (worker.join) worker.join();
}

// How long the quit waits for the workers before it says that it waits.
constexpr std::chrono::milliseconds kQuitNoticeGrace{300};

// What the quit says while it waits for work under way (a read of a device that went away may hold
// it): how long it waits at most. A plain window, as the quit ends every dialog that opens.
std::unique_ptr<QLabel> ShowQuitNotice(std::chrono::milliseconds bound) {
  auto notice = std::make_unique<QLabel>();
  notice->setObjectName(QStringLiteral("QuitNotice"));
  notice->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  notice->setFrameStyle(QFrame::Box | QFrame::Plain);
  notice->setMargin(16);
  notice->setWordWrap(true);
  notice->setFont(FontWithCellHeight(GetUiFontFace(), 18));
  notice->setWindowTitle(ToQString(GetSoftCfg(u"LocalName")));
  const auto seconds = static_cast<uint32_t>((bound.count() + 999) / 1000);
  notice->setText(ToQString(FormatText(GetLangText(u"QuitWaitingForWork"), {FormatArg(seconds)})));
  notice->setFixedWidth(440);
  notice->adjustSize();
  const QScreen* screen = g_mainWindow != nullptr ? g_mainWindow->screen() : QGuiApplication::primaryScreen();
  const QRect area = g_mainWindow != nullptr && g_mainWindow->isVisible() ? g_mainWindow->frameGeometry()
                     : screen != nullptr                                  ? screen->availableGeometry()
                                                                          : QRect(0, 0, 800, 600);
  notice->move(area.center() - QPoint(notice->width() / 2, notice->height() / 2));
  notice->show();
  return notice;
}

// Joins on a helper thread while the GUI thread keeps handling events (workers may be waiting in
// SendUiMessage); past a short grace, a notice says that the quit waits and for how long. False
// when the bound passed first; the helper is then left running.
bool JoinWhileAnswering(UnearthApp& app, const std::vector<ShutdownWorker>& extra, std::chrono::milliseconds bound) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread joiner([&app, extra, done] {
    JoinAllWorkers(app, extra);
    done->store(true);
  });
  const auto wait = [&done](std::chrono::milliseconds ms) {
    return WaitServingUi([&] { return done->load(); }, static_cast<uint32_t>(std::max<int64_t>(1, ms.count())));
  };
  const std::chrono::milliseconds grace = std::min(kQuitNoticeGrace, bound);
  std::unique_ptr<QLabel> notice;
  bool joined = wait(grace);
  if (!joined) {
    notice = ShowQuitNotice(bound);
    joined = wait(bound - grace);
  }
  if (joined) {
    joiner.join();
    return true;
  }
  joiner.detach();
  return false;
}

}  // namespace

UnearthApp& TheApp() {
  static UnearthApp* app = new UnearthApp;  // lives until the process ends, under any late worker
  return *app;
}

std::u16string ConfigFailureText() {
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const std::string locale(value);
    if (locale.rfind("zh_CN", 0) == 0 || locale.rfind("zh_TW", 0) == 0)
      return u"抱歉，获取软件配置失败，请重新安装我们软件！";
    break;
  }
  return u"Get software configuration failed. Please setup software again!";
}

void ApplyReportSettings() {
  const std::u16string baseDat = JoinPath(GetConfigFolder(), u"Base.dat");
  auto endpoint = [&](const char16_t* key) {
    std::string value = Utf16ToUtf8(ReadIniValue(baseDat, u"Setting", key));
    return value.empty() ? std::string("127.0.0.1") : value;
  };
  SetReportEndpoints(endpoint(u"ReportServer"), endpoint(u"ReportServerCorvane"));
  const std::string port = Utf16ToUtf8(ReadIniValue(baseDat, u"Setting", u"ReportPort"));
  uint32_t number = 0;
  bool valid = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') valid = false;
    else number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  if (valid && number > 0 && number <= 65535) SetReportPort(static_cast<uint16_t>(number));
}

void InitAppEnvironment() {
  std::setlocale(LC_ALL, "");
  // The player library reads and writes its numbers with a decimal point: numeric formatting
  // stays "C", set here while this is the only thread that uses the locale.
  std::setlocale(LC_NUMERIC, "C");
  EnsureDataFolder();
  MakeMachineIdentity();
  TheApp().osVersionText = GetOsVersionText();
  StartReportSendThread();

  std::u16string errorText;
  if (!InitSoftCfg(errorText)) {
    ShowMessage(ConfigFailureText());
    // A failed start is a failure: exit code 1.
    ReportException(1, FormatText(u"Get config failed! Ver: %s Svn: %u OS: %s ",
                                  {kProgramVersion, kProgramBuildNumber, TheApp().osVersionText}) +
                           errorText);
  }
  InitUiFonts();
  Trace(u"Trace to file!");
  EnsureSettingsFolder();
  KeepMachineIdentity();
  ApplyReportSettings();
  // Crash records are named by the brand and the identity, known from here on.
  PrepareCrashReport();
}

void LogStartupLine() {
  // A run ID of its own per start, from the system's random source.
  std::random_device random;
  const uint32_t id = static_cast<uint32_t>(random() % 1000000u);
  SetRunIdText(FormatText(u"ID: %u ", {id}));
  std::u16string line = FormatText(u"%u %u %s ver: %s   Svn: %u   OS: %s   %s",
                                   {1u, IncrementRunCount(), GetProductCaption(), kProgramVersion,
                                    kProgramBuildNumber, GetOsVersionText(), GetRunIdText()});
  Trace(line);
  uint32_t totalMB = 0, availableMB = 0;
  if (GetMemoryStatusMB(totalMB, availableMB))
    line += FormatText(u"   AllMem: %u FreeMem: %u", {totalMB, availableMB});
  SendEventReport(0, line, true);
}

uint32_t AppStartThread() {
  CheckOnlineNotice();
  LogStartupLine();
  return 0;
}

void AddShutdownWorker(ShutdownWorker worker) {
  UnearthApp& app = TheApp();
  std::lock_guard lock(app.workersLock);
  app.extraWorkers.push_back(std::move(worker));
}

void ShutdownApp(UnearthApp& app, UiBridge& bridge, std::chrono::milliseconds bound) {
  // The preview window goes first: from here on no packet reaches it (a sending worker is
  // answered 0 and frees its packet) and the views' preview hook is withdrawn.
  if (app.previewWindow != nullptr) {
    if (auto* preview = qobject_cast<CPreviewDlg*>(app.previewWindow))
      DestroyPreviewDialog(preview);
    else
      delete app.previewWindow;
    app.previewWindow = nullptr;
  }
  SetPreviewVideoFactory(nullptr);
  std::vector<ShutdownWorker> extra;
  {
    std::lock_guard lock(app.workersLock);
    extra.swap(app.extraWorkers);
  }
  StopOwnWorkers(app);
  for (const ShutdownWorker& worker : extra)
    if (worker.stop) worker.stop();

  if (!JoinWhileAnswering(app, extra, bound)) {
    // A worker still runs and may use the store, the hit table or the cache: free nothing.
    Trace(u"Shutdown: a worker did not end in time");
    if (!IsAppExiting()) ReportFatalError(GetRunIdText());
    std::fflush(nullptr);
    std::_Exit(0);
  }
  bridge.Close();
  WaitForDeviceEnumeration(static_cast<uint32_t>(bound.count()));
  // Players released on the way end their cores on the reaper thread (a read of a failing
  // device can hold one for seconds).
  ShutdownPlayerReaper(static_cast<uint32_t>(bound.count()));
  SetRecycleScanStore(nullptr);
  ClearHitTable();
  ClearFileStore(app.store);
  ClearThumbnailCache();
  SetMainScanStateWord(nullptr);
  SetScanSettingsDialog(nullptr);
  ReleaseSingleInstance();
}

void InstallApplicationSeams() {
  InstallEngineSeams();
  // From the first step on, a fatal stop leaves its entry in the run journal.
  SetFatalStopJournalHook(AppendRunInfo);
  SetProgressDialogMaker(MakeSkinProgressDialog);
  SetFolderPicker(&PickFolderWithDialog);
  SetCloneTargetPicker(&PickCloneTargetWithDialog);
  SetWindowCenterer(&CenterOverMainWindow);
  SetPictureDecodeHook(&DecodeKitPicture);
  SetMenuRunner(&RunWithQMenu);
  SetPlayerLibraryLoader(&LoadMpvPlayerLibrary);
  InstallRecoveryDialogs();
}

void RemoveApplicationSeams() {
  SetProgressDialogMaker(nullptr);
  SetFolderPicker(nullptr);
  SetCloneTargetPicker(nullptr);
  SetWindowCenterer(nullptr);
  SetPictureDecodeHook(nullptr);
  UninstallRecoveryDialogs();
}

int RunApplication(QApplication& app, UiBridge& bridge, const AppRunOptions& options) {
  UnearthApp& self = TheApp();
  // A quit signal ends the run like the close box, without the question. Until the main window
  // exists it only ends a question of the start-up (another copy runs, no configuration); the
  // window then ends the run at once. What counts is a signal of this run: one that ended an
  // earlier run of the process (a test process runs several) has been read and answered.
  bool quitHeard = false;
  QuitSignalWatcher quitSignals([&quitHeard](int signal) {
    Trace(FormatText(u"Quit signal %d", {signal}));
    quitHeard = true;
    if (g_mainDialog != nullptr) {
      g_mainDialog->RequestQuit(false);
    } else if (auto* question = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      question->reject();
    }
  });
  InstallUiBridge(&bridge);
  InstallApplicationSeams();
  InitAppEnvironment();
  StartupPoint("environment");
  SplashEnabled = GetSoftCfg(u"Splash") == u"1" && options.splashFromCommandLine ? 1 : 0;

  if (CheckSingleInstance() == 1) {
    RemoveApplicationSeams();
    bridge.Close();
    InstallUiBridge(nullptr);
    return 0;
  }
  SetOptedIn(IsJoinImproveSoft());
  SetAppChannelCode(GetDetailValue());
  InstallStoreHeapSummary(self.store);
  SetRecycleScanStore(&self.store);
  self.scanState.store(kScanStopRequested);
  SetMainScanStateWord(&self.scanState);
  SetScanStore(&self.store);
  SetScanSettingsDialog(RunDeepScanSettingsDialog);

  self.startThread = std::thread(AppStartThread);
  StartPreviewWorker(ThePreviewService(), self.store);
  const std::chrono::milliseconds joinBound = options.joinBound;
  AddShutdownWorker({AskPreviewWorkerToStop, [joinBound] { StopPreviewWorker(ThePreviewService(), joinBound); }});
  StartupPoint("workers");

  InitSkinTheme();
  InitTypeNames();
  InitFileFilterDefaults();
  // The one preview window, hidden until a view asks for a preview; it plays audio and video
  // files with the libmpv player where OpenGL works.
  SetPreviewVideoFactory(MakePlayerPreviewVideo);
  self.previewWindow = CreatePreviewDialog(self.store, ThePreviewService());

  SplashKeyFilter splashKeys;
  app.installEventFilter(&splashKeys);
  app.setQuitOnLastWindowClosed(false);
  int exitCode = 0;
  {
    CQuorvexDlg window(RealMainWindowPages(self.store));
    g_mainWindow = &window;
    g_mainDialog = &window;
    SetStoreMainWindow(self.store, window.Target());
    SetScanMainWindow(window.Target());
    SetMainScanStateWord(&window.ScanStateWord());
    // exit, not quit: quit first asks every window to close, and a progress dialog whose job is
    // still winding down refuses, which would drop the request and leave the run going with its
    // main window hidden. exit ends every event loop, the nested ones of open dialogs too.
    QObject::connect(&window, &CQuorvexDlg::Ended, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    SetPlaceMainWindowHook(PlaceMainDialogAfterSplash);
    // A second copy that was started asks for this window instead of opening its own.
    SetRaiseFirstWindow([&window] {
      if (window.isMinimized()) window.showNormal();
      window.raise();
      window.activateWindow();
    });
    window.PlaceMainWindow(SplashEnabled == 0);
    ShowSplashWindow(&window, [] { OpenHelpEntryOrTell(u"HelpSoft", GeneralHelpPage()); });
    if (SplashEnabled != 0 && SplashWindow == nullptr) window.PlaceMainWindow(true);  // no splash picture
    // The run that restarted this one with administrator rights ends once it hears the window is
    // there.
    if (!options.restartSignal.empty()) SignalRestartStarted(options.restartSignal);
    if (options.onMainWindow) options.onMainWindow(window);
    StartupPoint("window");
    // A quit signal of the start-up, read or still waiting in its pipe, ends the run now.
    if (quitHeard || QuitSignalWaiting()) window.RequestQuit(false);
    // The outermost loop: the shutdown below joins the workers while events are still answered.
    exitCode = app.exec();
    ShutdownApp(self, bridge, options.joinBound);
    SetPlaceMainWindowHook(nullptr);
    SetRaiseFirstWindow(nullptr);
    SetScanMainWindow(0);
    SetStoreMainWindow(self.store, 0);
    RemoveApplicationSeams();
    g_mainWindow = nullptr;
    g_mainDialog = nullptr;
  }
  app.removeEventFilter(&splashKeys);
  InstallUiBridge(nullptr);
  return exitCode;
}
