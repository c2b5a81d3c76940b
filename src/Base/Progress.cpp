#include "Base/Progress.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Base/AppFacts.h"
#include "Base/Seams.h"
#include "Platform/UiBridge.h"

ProgressBlock ParseStatsBlock;

namespace {

// The mailbox. Its kind word is read without the lock to decide whether a post is worth making;
// the payload is only touched under ProgressLock, so a block is always copied in and out whole.
struct Mailbox {
  std::atomic<uint32_t> kind{kProgressEmpty};
  ProgressBlock block;  // block.kind stays 0; the live kind is the atomic word above
};

std::mutex ProgressLock;
Mailbox g_mailbox;

// Caller holds ProgressLock.
void CopyIntoMailbox(const ProgressBlock& block) {
  g_mailbox.block = block;
  g_mailbox.block.kind = kProgressEmpty;
  g_mailbox.kind.store(block.kind, std::memory_order_release);
}

// Caller holds ProgressLock.
void CopyOutOfMailbox(ProgressBlock& out) {
  out = g_mailbox.block;
  out.kind = g_mailbox.kind.load(std::memory_order_relaxed);
}

bool MailboxLooksEmpty() { return g_mailbox.kind.load(std::memory_order_acquire) == kProgressEmpty; }

// The dialog that exists from CreateProgressDlg to the end of RunProgressDlg. Guarded, because the
// Stop button may be pressed from another thread than the one running the dialog.
std::mutex g_dialogMutex;
std::unique_ptr<ProgressDialog> ActiveProgressDlg;
std::shared_ptr<JobState> g_activeJob;
Seam<ProgressDialogMaker> g_dialogMaker{"ProgressDialogMaker", SeamSide::kApplication};
uint32_t g_activeStamp = 0;  // under g_dialogMutex
uint32_t g_lastStamp = 0;    // under g_dialogMutex

thread_local uint32_t t_jobStamp = 0;

// Workers of jobs whose dialog the program's quit closed before they had ended.
struct LeftWorker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};
std::mutex g_leftMutex;
std::vector<LeftWorker> g_leftWorkers;  // under g_leftMutex

// The progress dialog without a window: the same timer rule, and the snapshots it takes are only
// consumed.
class HeadlessProgressDlg : public ProgressDialog {
 public:
  explicit HeadlessProgressDlg(std::shared_ptr<JobState> job) : job_(std::move(job)) {}

  void RunModal() override {
    // Run on the UI thread, it serves the UI meanwhile, as a dialog's event loop does.
    const auto pause = [](uint32_t ms) { WaitServingUi([] { return false; }, ms); };
    for (;;) {
      pause(kProgressPollMs);
      bool closing = false;
      const std::function<bool()>& workerEnded = WorkerEnded();
      if (IsJobOver(job_->load(std::memory_order_acquire)) && (!workerEnded || workerEnded())) {
        pause(kProgressCloseDelayMs);
        closing = true;
      }
      ProgressBlock shown;
      TakeProgressBlock(shown);
      if (closing) return;
    }
  }

 private:
  std::shared_ptr<JobState> job_;
};

}  // namespace

void PostProgressBlock(const ProgressBlock& block) {
  if (!MailboxLooksEmpty()) return;
  std::lock_guard lock(ProgressLock);
  CopyIntoMailbox(block);
  g_mailbox.block.spare = t_jobStamp;
}

ProgressJobScope::ProgressJobScope(uint32_t stamp) : previous_(t_jobStamp) { t_jobStamp = stamp; }
ProgressJobScope::~ProgressJobScope() { t_jobStamp = previous_; }

uint32_t ActiveProgressJobStamp() {
  std::lock_guard lock(g_dialogMutex);
  return g_activeStamp;
}

void SetProgressTexts(std::u16string_view text1, std::u16string_view text2, std::u16string_view text3) {
  ProgressBlock block;
  block.kind = kProgressTexts;
  SetProgressText(block.texts.text1, text1);
  SetProgressText(block.texts.text2, text2);
  if (!text3.empty()) SetProgressText(block.texts.text3, text3);
  PostProgressBlock(block);
}

bool TakeProgressBlock(ProgressBlock& out) {
  std::lock_guard lock(ProgressLock);
  if (g_mailbox.kind.load(std::memory_order_relaxed) == kProgressEmpty) return false;
  CopyOutOfMailbox(out);
  g_mailbox.kind.store(kProgressEmpty, std::memory_order_release);
  return true;
}

bool TakeProgressBlockOf(uint32_t stamp, ProgressBlock& out) {
  ProgressBlock taken;
  if (!TakeProgressBlock(taken)) return false;
  if (taken.spare != stamp) return false;
  out = taken;
  return true;
}

void CountFoundItemInto(ProgressBlock& block, uint16_t recordFlags) {
  // Kind bits 3-4 of a record's flags: bit 4 folder, bit 3 existing.
  switch ((recordFlags >> 3) & 3) {
    case 0: ++block.parse.deletedFilesFound; break;
    case 1: ++block.parse.filesFound; break;
    case 2: ++block.parse.deletedDirsFound; break;
    default: ++block.parse.dirsFound; break;
  }
  PostProgressBlock(block);
}

void CountFoundItem(uint16_t recordFlags) { CountFoundItemInto(ParseStatsBlock, recordFlags); }

std::shared_ptr<JobState> MakeJobState() { return std::make_shared<JobState>(kJobRunning); }

void SetProgressDialogMaker(ProgressDialogMaker maker) { g_dialogMaker.Set(maker); }

bool CreateProgressDlg(std::shared_ptr<JobState> job, void* parent) {
  if (!job) return false;
  std::lock_guard lock(g_dialogMutex);
  if (ActiveProgressDlg) return false;
  const ProgressDialogMaker maker = g_dialogMaker.Get();
  std::unique_ptr<ProgressDialog> dialog = maker ? maker(job, parent) : std::make_unique<HeadlessProgressDlg>(job);
  if (!dialog) return false;
  ActiveProgressDlg = std::move(dialog);
  g_activeJob = std::move(job);
  if (++g_lastStamp == 0) g_lastStamp = 1;
  g_activeStamp = g_lastStamp;
  {
    std::lock_guard mailLock(ProgressLock);
    g_mailbox.block = ProgressBlock{};
    g_mailbox.kind.store(kProgressEmpty, std::memory_order_release);
  }
  return true;
}

bool RunProgressDlg(std::function<bool()> workerEnded) {
  ProgressDialog* dialog = nullptr;  // not owned: ActiveProgressDlg keeps it until the run ends
  {
    std::lock_guard lock(g_dialogMutex);
    dialog = ActiveProgressDlg.get();
  }
  if (!dialog) return false;
  if (workerEnded) dialog->WatchWorker(std::move(workerEnded));
  dialog->RunModal();

  std::unique_ptr<ProgressDialog> finished;
  std::shared_ptr<JobState> job;
  {
    std::lock_guard lock(g_dialogMutex);
    finished = std::move(ActiveProgressDlg);
    job = std::move(g_activeJob);
    g_activeStamp = 0;
  }
  finished.reset();
  return job->load(std::memory_order_acquire) == kJobFinished;
}

bool RunProgressJob(const std::shared_ptr<JobState>& job, void* parent, std::function<void(JobState&)> work) {
  if (!job || !CreateProgressDlg(job, parent)) return false;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([job, ended, work = std::move(work), stamp = ActiveProgressJobStamp()] {
    {
      ProgressJobScope progressJob(stamp);
      work(*job);
    }
    ended->store(true, std::memory_order_release);
  });
  RunProgressDlg([ended] { return ended->load(std::memory_order_acquire); });
  // The dialog closed at the worker's end, unless the program's quit closed it first: the quit then
  // waits for the worker within its own bound.
  if (!ended->load(std::memory_order_acquire) && IsAppExiting()) {
    std::lock_guard lock(g_leftMutex);
    g_leftWorkers.push_back({std::move(worker), std::move(ended)});
    return false;
  }
  WaitServingUi([&] { return ended->load(std::memory_order_acquire); });
  worker.join();
  return job->load(std::memory_order_acquire) == kJobFinished;
}

bool JoinProgressJobWorkers(uint32_t maxMs) {
  std::vector<LeftWorker> left;
  {
    std::lock_guard lock(g_leftMutex);
    left.swap(g_leftWorkers);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  bool allEnded = true;
  for (LeftWorker& w : left) {
    const auto now = std::chrono::steady_clock::now();
    const auto rest = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() : 0;
    WaitServingUi([&w] { return w.ended->load(std::memory_order_acquire); }, static_cast<uint32_t>(std::max<int64_t>(1, rest)));
    if (w.ended->load(std::memory_order_acquire)) {
      w.thread.join();
    } else {
      // Stuck (a read of a device that went away): it ends with the process.
      w.thread.detach();
      allEnded = false;
    }
  }
  return allEnded;
}

bool PressProgressStop() {
  std::lock_guard lock(g_dialogMutex);
  if (!g_activeJob) return false;
  // Only a running job is stopped: a worker that already wrote its end keeps its result.
  uint32_t running = kJobRunning;
  g_activeJob->compare_exchange_strong(running, kJobStopped, std::memory_order_acq_rel);
  return true;
}
