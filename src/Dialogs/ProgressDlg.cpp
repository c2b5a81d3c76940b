/*
 * Turns the progress blocks that workers post into on-screen text and bar percentages for two
 * displays: a modal progress dialog and the scan pane. DialogView and PaneView map each block kind
 * to a ProgressView whose fields are all optional; callers write only the fields that are set, so
 * an unset line keeps its earlier text. CProgressDlg polls on a timer for blocks carrying its
 * job's stamp and reads the shared job word to decide when to close, and Stop moves that word from
 * running to stopped. CScanProgressDlg polls the blocks stamped 0 only while its scan state is
 * running and shares that atomic state with the save routine, which pauses and resumes around a
 * save.
 */
#include "Dialogs/ProgressDlg.h"

#include <QCloseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>

#include "Base/ConfigStore.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/SkinPictures.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "Dialogs/Templates.h"
#include "Recover/DiskImage.h"
#include "Platform/UiBridge.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinStatic.h"
#include "Skin/UiFonts.h"

namespace {

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }
std::u16string L(const char16_t* key) { return GetLangText(key); }
// The second argument is handed to LangTextOr as the fallback text for the key.
QString Fixed(const char* key, const char* fallback) {
  return LangTextOr(QString::fromLatin1(key), QString::fromUtf8(fallback));
}

// A text field of a block: up to its first NUL, never past its end.
template <size_t N>
QString FieldText(const char16_t (&field)[N]) {
  // Stops at the first NUL or at the array's end: a 32-unit field holding "abc" then NULs gives 3
  // units, and a field with no NUL gives all 32.
  const auto* end = std::find(field, field + N, u'\0');
  return QString::fromUtf16(field, end - field);
}

// The shift by 11 divides by 2048, and 2048 sectors of 512 bytes make 1 MiB: 4,194,304 sectors
// give 2048. Counts too large for 32 bits saturate at UINT32_MAX instead of wrapping.
uint32_t MiB(uint64_t sectors) { return static_cast<uint32_t>(std::min<uint64_t>(sectors >> 11, UINT32_MAX)); }
// The shift by 20 divides by 1,048,576: 3,145,728 bytes give 3.
uint32_t MiBOfBytes(uint64_t bytes) { return static_cast<uint32_t>(std::min<uint64_t>(bytes >> 20, UINT32_MAX)); }

// "%s: %u(MB)/%u(MB)     %s: %u     " of a scan, the scanned count clamped to the total.
QString ScanRangeLine(uint64_t scanned, uint64_t total, uint32_t files) {
  // The scanned count is clamped before conversion, so the line never shows more megabytes scanned
  // than the total.
  return Q(FormatText(u"%s: %u(MB)/%u(MB)     %s: %u     ", {FormatArg(L(u"ScanRange")), FormatArg(MiB(std::min(scanned, total))),
                                                            FormatArg(MiB(total)), FormatArg(L(u"FindFileNum")), FormatArg(files)}));
}

std::optional<QString> ScanTimeText(uint64_t scanned, uint64_t total) {
  std::u16string text;
  // A zero from FormatScanProgress yields no text; callers then leave the time line unwritten, or
  // append nothing to the range line.
  if (FormatScanProgress(text, std::min(scanned, total), total) == 0) return std::nullopt;
  return Q(text);
}

// Builds the dialog's view, with a caption and up to four lines per kind. Kinds not listed give an
// empty view, which changes nothing on screen.
ProgressView DialogView(const ProgressBlock& b) {
  ProgressView v;
  auto caption = [&v](const char16_t* key) { v.caption = Q(GetLangText(key)); };
  switch (b.kind) {
    case kProgressParse: {
      const ParseProgress& p = b.parse;
      caption(u"WaitParseData");
      v.lines[0] = Q(FormatText(u"%s:  %u     %s:  %u", {FormatArg(L(u"FindFileNum")), FormatArg(p.filesFound),
                                                       FormatArg(L(u"DirFind")), FormatArg(p.dirsFound)}));
      v.lines[1] = Q(FormatText(u"%s:  %u     %s:  %u", {FormatArg(L(u"FindDelFile")), FormatArg(p.deletedFilesFound),
                                                       FormatArg(L(u"FindDelDir")), FormatArg(p.deletedDirsFound)}));
      break;
    }
    case kProgressDeepScan: {
      const DeepScanProgress& p = b.deepScan;
      caption(u"WaitScanData");
      v.bar = SectorPercent(p.scannedSectors, p.totalSectors);
      v.lines[0] = ScanRangeLine(p.scannedSectors, p.totalSectors, p.filesFound);
      // The dialog gives the time estimate a line of its own, whereas the pane appends it to the
      // range line.
      if (auto time = ScanTimeText(p.scannedSectors, p.totalSectors)) v.lines[1] = *time;
      v.lines[2] = Q(FormatText(u"Ebr: %u     Fat dbr: %u     Ntfs dbr: %u     Exfat dbr: %u ",
                                {FormatArg(p.ebrFound), FormatArg(p.fatBootFound), FormatArg(p.ntfsBootFound), FormatArg(p.exfatBootFound)}));
      v.lines[3] = Q(FormatText(u"File record: %u     Fat dir: %u     Ntfs dir: %u     Exfat dir: %u ",
                                {FormatArg(p.ntfsRecordsFound), FormatArg(p.fatDirBlocksFound), FormatArg(p.ntfsIndexBlocksFound),
                                 FormatArg(p.exfatDirBlocksFound)}));
      break;
    }
    case kProgressRecover: {
      const RecoverProgress& p = b.recover;
      caption(u"WaitRecoverData");
      // Both copied and total are converted to MiB before the percentage, so 512 MiB copied of
      // 1024 gives 50, and anything under 1 MiB in total gives no bar.
      const uint32_t totalMiB = MiBOfBytes(p.bytesToCopy);
      v.bar = ProgressPercent(MiBOfBytes(p.bytesCopied), totalMiB);
      v.lines[0] = FieldText(p.currentName);
      v.lines[1] = Q(FormatText(u"%s(MB):  %u / %u", {FormatArg(L(u"TotalCopyData")), FormatArg(MiBOfBytes(p.bytesCopied)), FormatArg(totalMiB)}));
      v.lines[2] = Q(FormatText(u"%s:  %u / %u", {FormatArg(L(u"NumberOfFiles")), FormatArg(p.filesCopied), FormatArg(p.filesToCopy)}));
      v.lines[3] = Q(FormatText(u"%s(MB):  %u / %u", {FormatArg(L(u"CurrCopyData")), FormatArg(MiBOfBytes(p.currentFileCopied)),
                                                     FormatArg(MiBOfBytes(p.currentFileSize))}));
      break;
    }
    case kProgressPartitions: {
      const PartitionSearchProgress& p = b.partitions;
      caption(u"WaitGetPartInfo");
      const std::u16string shortName = FieldText(p.shortName).toStdU16String();
      const std::u16string size = FieldText(p.sizeText).toStdU16String();
      const std::u16string label = FieldText(p.label).toStdU16String();
      v.lines[0] = Q(FormatText(u"%s:  %u", {FormatArg(L(u"FindPartNum")), FormatArg(p.volumesFound)}));
      v.lines[1] = Q(FormatText(u"%s:  %s", {FormatArg(L(u"CurrPart")), FormatArg(shortName)}));
      v.lines[2] = Q(FormatText(u"%s:  %s", {FormatArg(L(u"PartFormat")), FormatArg(size)}));
      v.lines[3] = Q(FormatText(u"%s:  %s", {FormatArg(L(u"PartVolume")), FormatArg(label)}));
      break;
    }
    case kProgressReadScanData:
    case kProgressSaveScanData: {
      const UnitProgress& p = b.units;
      // Reading and saving scan data share one layout; only the caption key differs.
      caption(b.kind == kProgressReadScanData ? u"ReadSectorInfo" : u"SaveSectorInfo");
      v.bar = ProgressPercent(p.done, p.total);
      v.lines[1] = Q(FormatText(u"%s: %u / %u", {FormatArg(L(u"SectorInfo")), FormatArg(p.done), FormatArg(p.total)}));
      break;
    }
    case kProgressTexts:
      v.title = FieldText(b.texts.text1);
      v.lines[1] = FieldText(b.texts.text2);
      v.lines[2] = FieldText(b.texts.text3);
      break;
    default:
      break;
  }
  return v;
}

ProgressView PaneView(const ProgressBlock& b) {
  ProgressView v;
  switch (b.kind) {
    case kProgressParse: {
      const ParseProgress& p = b.parse;
      v.lines[0] = Q(L(u"WaitParseData"));
      v.lines[1] = Q(FormatText(u"%s: %u   %s: %u       %s: %u   %s: %u",
                                {FormatArg(L(u"FindFileNum")), FormatArg(p.filesFound), FormatArg(L(u"DirFind")), FormatArg(p.dirsFound),
                                 FormatArg(L(u"FindDelFile")), FormatArg(p.deletedFilesFound), FormatArg(L(u"FindDelDir")),
                                 FormatArg(p.deletedDirsFound)}));
      break;
    }
    case kProgressDeepScan: {
      const DeepScanProgress& p = b.deepScan;
      // The first line depends on whether the MustScanEnd setting reads exactly "1".
      v.lines[0] = Q(L(GetSoftCfg(u"MustScanEnd") == u"1" ? u"RecoverWait" : u"RecoverImmediately"));
      QString line = ScanRangeLine(p.scannedSectors, p.totalSectors, p.filesFound);
      if (auto time = ScanTimeText(p.scannedSectors, p.totalSectors)) line += *time;
      // Range and time share one pane line, so the joined text is cut to the pane's width in
      // UTF-16 units.
      v.lines[1] = CutPaneLine(line);
      v.bar = SectorPercent(p.scannedSectors, p.totalSectors);
      break;
    }
    case kProgressReadScanData:
    case kProgressSaveScanData: {
      const UnitProgress& p = b.units;
      v.lines[0] = Q(L(b.kind == kProgressReadScanData ? u"ReadSectorInfo" : u"SaveSectorInfo"));
      v.lines[1] = Q(FormatText(u"%s: %u / %u", {FormatArg(L(u"SectorInfo")), FormatArg(p.done), FormatArg(p.total)}));
      v.bar = ProgressPercent(p.done, p.total);
      break;
    }
    case kProgressSortViews: {
      const UnitProgress& p = b.units;
      v.lines[0] = Q(L(u"WaitSortFile"));
      v.lines[1] = Q(FormatText(u"%s: %u    %s: %u", {FormatArg(L(u"NumberFileSorted")), FormatArg(p.done), FormatArg(L(u"TotalFiles")),
                                                    FormatArg(p.total)}));
      break;
    }
    case kProgressTexts:
      v.lines[0] = FieldText(b.texts.text1);
      v.lines[1] = FieldText(b.texts.text2);
      break;
    case kProgressVideoRegroup: {
      const UnitProgress& p = b.units;
      v.lines[0] = Fixed("VideoRegroupText", "正在重组视频碎片，可能需要几分钟时间，请耐心等候！");
      // The format string itself comes from the language table, or from the fallback, and is
      // converted for FormatText.
      v.lines[1] = Q(FormatText(Fixed("VideoRegroupCount", "已重组个数: %u 总个数: %u").toStdU16String(),
                                {FormatArg(p.done), FormatArg(p.total)}));
      v.bar = ProgressPercent(p.done, p.total);
      break;
    }
    case kProgressMtsScan: {
      const MtsScanProgress& p = b.mtsScan;
      v.lines[0] = Fixed("MtsScanText", "正在扫描MTS视频数据，请耐心等待扫描结束！");
      QString line = Q(FormatText(Fixed("MtsScanRange", "扫描范围: %u(MB)/%u(MB) 发现MTS视频碎片数: %u").toStdU16String(),
                                  {FormatArg(MiB(std::min(p.scannedSectors, p.totalSectors))), FormatArg(MiB(p.totalSectors)),
                                   FormatArg(p.fragmentsFound)}));
      if (auto time = ScanTimeText(p.scannedSectors, p.totalSectors)) line += *time;
      v.lines[1] = CutPaneLine(line);
      v.bar = SectorPercent(p.scannedSectors, p.totalSectors);
      break;
    }
    case kProgressDiskImage: {
      std::u16string stats, time;
      uint32_t percent = 0;
      FormatCloneStatistics(stats, time, b, percent);
      v.lines[0] = CutPaneLine(Q(stats));
      if (!time.empty()) v.lines[1] = CutPaneLine(Q(time));
      if (b.diskImage.blocksTotal != 0)
        v.bar = ProgressPercent(uint64_t{b.diskImage.blocksGood} + b.diskImage.blocksFailed, b.diskImage.blocksTotal);
      break;
    }
    default:
      break;
  }
  return v;
}

}  // namespace

// Returns no value for an empty whole, so callers leave the bar where it was.
std::optional<int> ProgressPercent(uint64_t part, uint64_t whole) {
  if (whole == 0) return std::nullopt;
  // Both at most 2^64 / 100 keeps the product in 64 bits; larger counts are scaled down first.
  while (whole > UINT64_MAX / 100) {
    whole >>= 1;
    part >>= 1;
  }
  // part is clamped to whole, so the result stays within 0 to 100: part 50 of 200 gives 25, and
  // part 300 of 200 gives 100.
  return static_cast<int>(std::min(part, whole) * 100 / whole);
}

std::optional<int> SectorPercent(uint64_t scannedSectors, uint64_t totalSectors) {
  // Totals of 2048 sectors or fewer give no bar. Otherwise both counts are taken in whole MiB:
  // 3000 scanned of 4096 gives 1 of 2, so 50.
  if (totalSectors <= 2048) return std::nullopt;
  return ProgressPercent(std::min(scannedSectors, totalSectors) >> 11, totalSectors >> 11);
}

QString CutPaneLine(const QString& text) {
  // The limit counts UTF-16 units, not characters.
  if (text.size() <= kPaneLineUnits) return text;
  int cut = kPaneLineUnits;
  // When the last kept unit opens a surrogate pair, it is dropped too, so the cut never splits a
  // character; the line then holds one unit fewer than the limit.
  if (text.at(cut - 1).isHighSurrogate()) --cut;
  return text.left(cut);
}

bool ProgressKindShowsBar(uint32_t kind) {
  // These are the three kinds for which DialogView sets no bar value.
  return kind != kProgressParse && kind != kProgressPartitions && kind != kProgressTexts;
}

ProgressView ProgressLines(const ProgressBlock& block, ProgressTable table) {
  return table == ProgressTable::kDialog ? DialogView(block) : PaneView(block);
}

// ---- CProgressDlg -------------------------------------------------------------------------------

CProgressDlg::CProgressDlg(std::shared_ptr<JobState> job, uint32_t stamp, QWidget* parent)
    : CSkinDialogEx(FindDialogTemplate(kProgressDlgTemplate)->dialog, parent), job_(std::move(job)), stamp_(stamp) {
  NameDialogWindow(this, kProgressDlgTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kProgressDlgTemplate));
  // Controls are looked up by their template ids, so these ids must match the template named by
  // kProgressDlgTemplate.
  title_ = static_cast<CTransparentStatic*>(FindControl(this, 1005));
  for (int i = 0; i < 4; ++i) lines_[i] = static_cast<CTransparentStatic*>(FindControl(this, 1001 + i));
  bar_ = static_cast<QProgressBar*>(FindControl(this, 1017));
  pause_ = static_cast<CSkinButton*>(FindControl(this, 246));
  stop_ = static_cast<CSkinButton*>(FindControl(this, 1));
  connect(stop_, &QAbstractButton::clicked, this, &CProgressDlg::Stop);
  connect(pause_, &QAbstractButton::clicked, this, &CProgressDlg::Stop);

  // Zero forces LayOutFor on the first block of any kind other than 0.
  layoutKind_ = 0;
  for (QWidget* w : {static_cast<QWidget*>(bar_), static_cast<QWidget*>(stop_), static_cast<QWidget*>(pause_),
                     static_cast<QWidget*>(title_), FindControl(this, 1006), FindControl(this, 1007), FindControl(this, 1008)})
    w->hide();
  for (CTransparentStatic* line : lines_) line->SetText(QString());
  // Every caption button from close to menu is hidden, leaving the window's Stop button and
  // closeEvent as the ways to end it.
  for (int id = kCaptionCloseId; id <= kCaptionMenuId; ++id) CaptionButton(id)->hide();
  LoadAppIcon();
  SetTitle(Q(GetLangText(u"ProcessInfo")));
  CenterOnMainWindow(this, 0, 0);

  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &CProgressDlg::Tick);
  timer_->start(static_cast<int>(kProgressPollMs));
}

void CProgressDlg::Tick() {
  // Without a job word the dialog always sees the job as running, so only closing the window or
  // Stop affects it. The acquire load pairs with writes the worker makes to the same atomic.
  const uint32_t word = job_ ? job_->load(std::memory_order_acquire) : kJobRunning;
  if (!closing_ && IsJobOver(word) && workerEnded_ && !workerEnded_()) {
    // The worker still winds down (a slow disk may hold a read of it for seconds): the dialog stays
    // and says so, and what the worker posts meanwhile is dropped rather than shown as progress.
    ShowWaitForWorker(word);
    ProgressBlock dropped;
    TakeProgressBlockOf(stamp_, dropped);
    return;
  }
  if (!closing_ && IsJobOver(word)) {
    // The worker's last lines stay in view a moment; the UI keeps running meanwhile.
    closing_ = true;
    // The timer's context is the dialog, so the close is dropped if the dialog is destroyed first.
    // finished_ is set before done() so that closeEvent lets the close through.
    QTimer::singleShot(static_cast<int>(kProgressCloseDelayMs), this, [this] {
      finished_ = true;
      done(QDialog::Accepted);
    });
  }
  ProgressBlock block;
  // Without a new block the tick ends here; a close already scheduled still happens.
  if (!TakeProgressBlockOf(stamp_, block)) return;
  if (waitPolls_ > 0) return;  // what it said of the wait stays until the dialog closes
  // A change of kind lays the dialog out again, which blanks all four lines, so text left over
  // from the previous kind never mixes in.
  if (block.kind != layoutKind_) LayOutFor(block.kind);
  const ProgressView view = ProgressLines(block, ProgressTable::kDialog);
  if (view.caption) SetTitle(*view.caption);
  if (view.title) title_->SetText(*view.title);
  for (int i = 0; i < 4; ++i)
    if (view.lines[i]) lines_[i]->SetText(*view.lines[i]);
  if (view.bar) bar_->setValue(*view.bar);
}

void CProgressDlg::LayOutFor(uint32_t kind) {
  title_->setGeometry(17, 45, 411, 20);
  const bool withBar = ProgressKindShowsBar(kind);
  // When shown, the bar takes the title's rectangle.
  if (withBar) bar_->setGeometry(17, 45, 411, 20);
  bar_->setVisible(withBar);
  const int top = withBar ? 70 : 45;
  for (int i = 0; i < 4; ++i) {
    lines_[i]->setGeometry(17, top + 20 * i, 411, 20);
    lines_[i]->SetText(QString());
  }
  // Pause is always hidden here; only Stop stays visible.
  pause_->setGeometry(278, 150, 70, 25);
  pause_->hide();
  stop_->setGeometry(360, 150, 70, 25);
  stop_->show();
  layoutKind_ = kind;
}

void CProgressDlg::ShowWaitForWorker(uint32_t word) {
  ++waitPolls_;
  // A stopped job (Stop, or the worker's failure) says at once that it stops; a finished job's
  // last lines stay until the notice that the work has not ended yet.
  const bool stopped = word == kJobStopped;
  const bool notice = waitPolls_ == kProgressStopNoticePolls + 1;
  const bool first = waitPolls_ == 1 && stopped;
  if (!first && !notice) return;
  if (first || !stopped) LayOutFor(kProgressTexts);
  stop_->setEnabled(false);
  pause_->setEnabled(false);
  if (stopped) lines_[0]->SetText(Q(GetLangText(u"ProgressStopping")));
  if (notice) lines_[stopped ? 1 : 0]->SetText(Q(GetLangText(u"ProgressNotEndedYet")));
}

void CProgressDlg::Stop() {
  if (job_) {
    uint32_t running = kJobRunning;
    // The exchange succeeds only from running, so a job that has already finished or stopped keeps
    // its word; the buttons are disabled either way.
    job_->compare_exchange_strong(running, kJobStopped, std::memory_order_acq_rel);
  }
  stop_->setEnabled(false);
  pause_->setEnabled(false);
}

void CProgressDlg::closeEvent(QCloseEvent* event) {
  // Only the job's end closes the dialog; closing the window asks the job to stop.
  if (finished_) {
    CSkinDialogEx::closeEvent(event);
    return;
  }
  // The close is refused while the job runs; Stop asks it to end, and the dialog closes later
  // through Tick.
  event->ignore();
  Stop();
}

namespace {

class SkinProgressDialog : public ProgressDialog {
 public:
  // The parent arrives untyped and is treated as the QWidget the dialog is centred over.
  SkinProgressDialog(std::shared_ptr<JobState> job, void* parent) : job_(std::move(job)), parent_(static_cast<QWidget*>(parent)) {}

  void RunModal() override {
    // The stamp is read here, at the call, and the dialog shows only blocks with this stamp.
    const uint32_t stamp = ActiveProgressJobStamp();
    // The lambda captures copies of the job, parent, stamp and worker-ended check, so it can run
    // on another thread. The dialog lives on that thread's stack until exec returns.
    auto run = [job = job_, parent = parent_, stamp, ended = WorkerEnded()] {
      CProgressDlg dialog(job, stamp, parent);
      dialog.WatchWorker(ended);
      dialog.exec();
    };
    UiBridge* bridge = CurrentUiBridge();
    // Off the UI thread the run is handed to the bridge; on it, or with no bridge, the dialog runs
    // here.
    if (bridge != nullptr && !bridge->IsUiThread())
      bridge->RunOnUiThread(run);
    else
      run();
  }

 private:
  std::shared_ptr<JobState> job_;
  QWidget* parent_;  // not owned
};

}  // namespace

std::unique_ptr<ProgressDialog> MakeSkinProgressDialog(std::shared_ptr<JobState> job, void* parent) {
  return std::make_unique<SkinProgressDialog>(std::move(job), parent);
}

// ---- CScanProgressDlg ---------------------------------------------------------------------------

namespace {
constexpr uint32_t kLine1Colour = kHintTextRef;
// The strip holds 32 frames of 48 by 48 pixels side by side, so it must be at least 1536 pixels
// wide to be drawn.
constexpr int kProgressAnimationFrames = 32;
constexpr int kFrameSize = 48;
}  // namespace

CScanProgressDlg::CScanProgressDlg(QWidget* parent) : CSkinChildDialog(FindDialogTemplate(kScanPaneTemplate)->dialog, parent) {
  NameDialogWindow(this, kScanPaneTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kScanPaneTemplate));
  line1_ = static_cast<CTransparentStatic*>(FindControl(this, 1001));
  line2_ = static_cast<CTransparentStatic*>(FindControl(this, 1002));
  bar_ = static_cast<QProgressBar*>(FindControl(this, 1104));
  pause_ = static_cast<CSkinButton*>(FindControl(this, 1105));
  save_ = static_cast<CBmpButton*>(FindControl(this, 1106));
  analyse_ = static_cast<CSkinButton*>(FindControl(this, 1107));
  connect(pause_, &QAbstractButton::clicked, this, &CScanProgressDlg::PauseOrContinue);
  connect(save_, &QAbstractButton::clicked, this, &CScanProgressDlg::Save);

  line1_->SetTextColour(kLine1Colour);
  line1_->SetText(QString());
  line2_->SetText(QString());
  // Loads the animation strip that OnDrawSkin cuts frames from.
  strip_.LoadFromResource(279);
  save_->SetBitmaps(GetSkinPicture(u"Other/SaveScanN.bmp"), GetSkinPicture(u"Other/SaveScanU.bmp"));
  save_->setText(Q(GetLangText(u"SaveProgress")));
  save_->SetLabelBesideIcon(true);
  analyse_->setFont(UiSharedMinFont());

  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &CScanProgressDlg::Tick);
  timer_->start(200);
  // Lays out the controls once for the pane's initial size; later sizes arrive through OnSkinSize.
  OnSkinSize(width(), height());
}

void CScanProgressDlg::ResetDisplay() {
  pause_->setText(Q(GetLangText(u"PauseScan")));
  pause_->setEnabled(true);
  save_->setEnabled(true);
  line1_->SetText(QString());
  line2_->SetText(QString());
  bar_->setValue(0);
  InvalidateSkin();
  // The state becomes running only after the display has been reset, so Tick never writes over a
  // half-cleared pane.
  scanState_.store(kScanRunning);
}

bool CScanProgressDlg::BeginPause() {
  uint32_t running = kScanRunning;
  // Pauses only a running scan and reports whether this call did so, so that Save resumes only a
  // pause it made itself.
  if (!scanState_.compare_exchange_strong(running, kScanPaused)) return false;
  PauseScanClock();
  return true;
}

void CScanProgressDlg::EndPause() {
  // A stop asked for meanwhile (Back, the quit) stays asked for: the scan never starts again here.
  uint32_t paused = kScanPaused;
  scanState_.compare_exchange_strong(paused, kScanRunning);
  // The scan clock resumes even when the state no longer reads paused.
  ResumeScanClock();
}

void CScanProgressDlg::OnScanOrganizing() {
  pause_->setEnabled(false);
  save_->setEnabled(false);
}

void CScanProgressDlg::OnScanFinished() {
  // A paused scan's clock is resumed before the state becomes finished.
  if (scanState_.load() == kScanPaused) ResumeScanClock();
  scanState_.store(kScanFinished);
  pause_->setEnabled(false);
  save_->setEnabled(false);
}

void CScanProgressDlg::OnScanNotStarted() {
  pause_->setEnabled(false);
  save_->setEnabled(false);
}

void CScanProgressDlg::PauseOrContinue() {
  const uint32_t state = scanState_.load();
  if (state == kScanRunning) {
    // Each press flips the state, the scan clock and the button text together.
    scanState_.store(kScanPaused);
    PauseScanClock();
    pause_->setText(Q(GetLangText(u"ContinueScan")));
  } else if (state == kScanPaused) {
    // Only a paused scan continues: a stopped or finished one is never started again from here.
    scanState_.store(kScanRunning);
    ResumeScanClock();
    pause_->setText(Q(GetLangText(u"PauseScan")));
  }
}

void CScanProgressDlg::Save() {
  const bool pausedHere = BeginPause();
  // The scan goes on reading until it reaches a quiet point; the file then holds what was handled.
  const bool saved = SaveRunningScan(&scanState_);
  if (pausedHere) EndPause();
  // A failed save shows the failure text built from the SaveScanErr key.
  ShowMessage(saved ? GetLangText(u"SaveScanOK") : ScanSaveFailureText(u"SaveScanErr"));
}

void CScanProgressDlg::Tick() {
  // While paused, finished or stopped, the pane takes no blocks and the animation stands still.
  if (scanState_.load() != kScanRunning) return;
  ProgressBlock block;
  // The pane reads the blocks stamped 0, not those of a dialog job.
  if (TakeProgressBlockOf(0, block)) Apply(ProgressLines(block, ProgressTable::kPane), block.kind);
  // The animation moves one frame per tick; a repaint for any other reason shows the same frame.
  if (++frame_ > kProgressAnimationFrames - 1) frame_ = 0;
  InvalidateSkin();
}

void CScanProgressDlg::Apply(const ProgressView& view, uint32_t kind) {
  if (view.lines[0]) {
    // The scan kinds repeat the same first line every tick: only a change is written.
    const bool onlyOnChange = kind == kProgressDeepScan || kind == kProgressMtsScan;
    if (!onlyOnChange || line1_->Text() != *view.lines[0]) line1_->SetText(*view.lines[0]);
  }
  if (view.lines[1]) line2_->SetTextOnly(*view.lines[1]);
  if (view.bar) bar_->setValue(*view.bar);
}

void CScanProgressDlg::OnDrawSkin(QPainter& painter) {
  painter.save();
  // The border is drawn at width-1 and height-1, so its right and bottom edges fall inside the
  // widget.
  painter.setPen(QPen(ColorFromRef(0xCFCCCA), 1));
  painter.drawRect(QRect(0, 0, width() - 1, height() - 1));
  // frame_ chooses the source rectangle: frame 5 reads x 240 to 287 of the strip, drawn at 9, 9.
  if (!strip_.IsEmpty() && strip_.Width() >= kFrameSize * kProgressAnimationFrames && strip_.Height() >= kFrameSize)
    painter.drawImage(QPoint(9, 9), strip_.Image(), QRect(frame_ * kFrameSize, 0, kFrameSize, kFrameSize));
  painter.restore();
}

void CScanProgressDlg::OnSkinSize(int cx, int cy) {
  // Returns early until the constructor has found the controls; a resize before that point has
  // nothing to place.
  if (pause_ == nullptr) return;
  const int m = cy / 2;
  // The bar leaves 310 pixels of width for the icon and buttons; a pane 800 wide gives a bar 490
  // wide, and a narrow pane gives 0.
  bar_->setGeometry(70, m - 3, std::max(0, cx - 310), 6);
  line1_->setGeometry(QRect(QPoint(70, m - 22), QPoint(cx - 240 - 1, m - 9 - 1)));
  line2_->setGeometry(QRect(QPoint(70, m + 9), QPoint(cx - 240 - 1, m + 22 - 1)));
  // Save keeps its picture's width (a narrower button would cut the picture), 15 px from the
  // right edge; Pause stands 12 px to its left.
  const int saveWidth = std::max(102, static_cast<QWidget*>(save_)->sizeHint().width());
  save_->setGeometry(cx - 15 - saveWidth, m - 18, saveWidth, 36);
  pause_->setGeometry(save_->x() - 12 - 90, m - 18, 90, 36);
  // Analyse takes exactly Pause's rectangle.
  analyse_->setGeometry(pause_->geometry());
}
