// The two displays of the progress mailbox: the progress dialog shown while a job runs (device
// enumeration, recovery, opening a file, saving a scan) and the scan-progress pane at the top of
// the results page, which also owns the scan's state word and its Pause/Continue and Save buttons.
#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "Base/Progress.h"
#include "Skin/SkinDialog.h"
#include "Skin/SkinDraw.h"

class QProgressBar;
class QTimer;
class CBmpButton;
class CSkinButton;
class CTransparentStatic;

// What a block shows. Unset parts leave their control as it is.
enum class ProgressTable { kDialog, kPane };
struct ProgressView {
  std::optional<QString> caption;  // the dialog's title
  std::optional<QString> title;    // the dialog's hidden title line (kind 11)
  std::array<std::optional<QString>, 4> lines;
  std::optional<int> bar;          // new progress position, 0..100
};
ProgressView ProgressLines(const ProgressBlock& block, ProgressTable table);

// Whether the dialog's layout for the kind has the progress bar (lines start lower then).
bool ProgressKindShowsBar(uint32_t kind);
// (part x 100) / whole in 64 bits with the part clamped to the whole; nothing for a whole of 0.
std::optional<int> ProgressPercent(uint64_t part, uint64_t whole);
// The percentage of a scanned-sector count in MiB, only for totals above 2048 sectors.
std::optional<int> SectorPercent(uint64_t scannedSectors, uint64_t totalSectors);
// A pane line is cut to this many UTF-16 units, never inside a surrogate pair.
constexpr int kPaneLineUnits = 259;
QString CutPaneLine(const QString& text);

constexpr int kProgressTemplate = 133;
constexpr int kScanProgressTemplate = 277;

class CProgressDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  // stamp: the job whose blocks this dialog takes (ActiveProgressJobStamp).
  CProgressDlg(std::shared_ptr<JobState> job, uint32_t stamp, QWidget* parent = nullptr);

  uint32_t LayoutKind() const { return layoutKind_; }
  // The job's worker, whose end the dialog waits for once the word has ended (empty: none).
  void WatchWorker(std::function<bool()> ended) { workerEnded_ = std::move(ended); }
  // One poll: the state word, then the mailbox. The timer calls it every 100 ms. Once the word has
  // ended while the watched worker still runs, the dialog stays and says so instead: "Stopping..."
  // after a Stop (or the worker's failure), and after kProgressStopNoticePolls polls that the work
  // has not ended yet.
  void Tick();
  // How many polls the dialog has waited for its worker past the word's end (0: it does not wait).
  uint32_t WaitPolls() const { return waitPolls_; }
  // The Stop button, Escape and the window's close: the job's word becomes 2 (unless its worker
  // ended it already) and both buttons are disabled; the dialog closes once the word is 2 or 3.
  void Stop();
  bool IsClosing() const { return closing_; }

 protected:
  void OnOK() override { Stop(); }
  void OnCancel() override { Stop(); }
  void closeEvent(QCloseEvent* event) override;

 private:
  void LayOutFor(uint32_t kind);
  // One poll of the wait for the worker after the word's end.
  void ShowWaitForWorker(uint32_t word);

  std::shared_ptr<JobState> job_;
  std::function<bool()> workerEnded_;
  uint32_t waitPolls_ = 0;  // polls since the word ended while the worker ran
  uint32_t stamp_;
  uint32_t layoutKind_ = 0;
  bool closing_ = false;
  bool finished_ = false;
  CTransparentStatic* title_ = nullptr;  // child
  std::array<CTransparentStatic*, 4> lines_{};  // children
  QProgressBar* bar_ = nullptr;  // child
  CSkinButton* pause_ = nullptr;  // child, never shown
  CSkinButton* stop_ = nullptr;  // child
  QTimer* timer_ = nullptr;  // child
};

// The progress dialog maker the application installs (SetProgressDialogMaker): the dialog runs on
// the UI thread, also when a worker runs the job.
std::unique_ptr<ProgressDialog> MakeSkinProgressDialog(std::shared_ptr<JobState> job, void* parent);

class CScanProgressDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  explicit CScanProgressDlg(QWidget* parent = nullptr);

  std::atomic<uint32_t>& ScanStateWord() { return scanState_; }
  uint32_t State() const { return scanState_.load(); }
  // A scan starts: texts emptied, bar 0, Pause labelled, state 0.
  void ResetDisplay();
  // Pauses a running scan for a recovery; false (nothing done) unless the state is 0.
  bool BeginPause();
  // Continues after a BeginPause that returned true.
  void EndPause();
  // The scan organises its results: pausing now would leave the scan paused for good.
  void OnScanOrganizing();
  // The scan ended (state 3): a pause still open is closed so its time is counted.
  void OnScanFinished();
  // The scan could not start (its reader set the state to 2): nothing is left to pause or save.
  void OnScanNotStarted();
  // One poll; the timer calls it every 200 ms.
  void Tick();
  // The Pause/Continue and Save buttons.
  void PauseOrContinue();
  void Save();

  CSkinButton* PauseButton() const { return pause_; }
  CBmpButton* SaveButton() const { return save_; }
  int AnimationFrame() const { return frame_; }

 protected:
  void OnDrawSkin(QPainter& painter) override;
  void OnSkinSize(int cx, int cy) override;

 private:
  void Apply(const ProgressView& view, uint32_t kind);

  std::atomic<uint32_t> scanState_{2};
  CBitmapDC strip_;
  CTransparentStatic* line1_ = nullptr;  // child
  CTransparentStatic* line2_ = nullptr;  // child
  QProgressBar* bar_ = nullptr;  // child
  CBmpButton* save_ = nullptr;  // child
  CSkinButton* pause_ = nullptr;  // child
  CSkinButton* analyse_ = nullptr;  // child, hidden
  QTimer* timer_ = nullptr;  // child
  int frame_ = 0;
};
