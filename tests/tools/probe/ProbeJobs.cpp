// unearth-probe recover IMAGE OUTDIR --job current|selection [--item /CAPTION/PATH]...
//     [--exists ask|overwrite|skip] [--answer yes|no] [--mode N] [--part N]
//     [--fail-lba A-B] [--stop-after-bytes N] [--no-file-lines]
//
// Runs the quick-scan road as `list` does, then one recovery command as the windows run it: the
// current item (--job current, one --item) or the checked items (--job selection; each --item is
// checked with everything below it, /CAPTION checks a whole volume). The save dialog answers with
// OUTDIR, the file-exists choice (default overwrite) and the copy mode (default 1); message boxes
// answer --answer (default yes). --fail-lba makes reads of sectors A..B of the image fail;
// --stop-after-bytes presses Stop once that many bytes were read; --pause-after-bytes prints
// "paused" once that many bytes were read and waits (a minute at most) for SIGUSR1 or a stop
// signal before it reads on (given up to four times, it pauses at each count in turn).
// --kill-at line|made N ends the probe by SIGKILL at the N-th unfinished copy (counted from 1) once
// its record's line is written and before the copy is made (line), or once it is made and marked
// and before a byte is written (made); --kill-at link N at the N-th copy made without a name, flushed
// and about to be linked under its real name.
//
// Prints one line per file as the job meets it, "made|replaced|skipped|failed<TAB>path" (path below
// the save folder; none with --no-file-lines, as the window prints none), then what the end dialog
// shows: "selected N", "written N" (recovered),
// "failed N", "skipped N", "incomplete N" (cut short, kept), "not-named N" (whole, kept under the
// unfinished name), "marked N", "copied-unknown N" (copied whole into a target that then stopped
// answering), "read-failures F/T", "message<TAB>text" for
// every message shown, "heading<TAB>text", "summary<TAB>text" (its lines joined by blanks), one
// "list<TAB>path<TAB>reason" line a file of the list, "listfile<TAB>path" when the list was written,
// "counts final|not-final" (whether the end told the worker's final counts: a worker that did not
// end within the probe's wait is told with the counts it had reached), and "state finished|stopped".
// Exit code 0 when the job finished. Ctrl-C or SIGTERM press the job's Stop once, as a quit signal
// does in the window, and the probe waits for the stopped worker's end; a second one ends the probe
// at once.
//
// unearth-probe open IMAGE /CAPTION/PATH...
//
// Quick-opens each item in one process with a recording launcher and prints per item
// "copy<TAB>path", "mode<TAB>octal mode of the copy's folder", "argv<TAB>arg<TAB>arg..." (nothing
// launched: "argv" alone), "result<TAB>0|1", then the messages shown.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/StoreQueries.h"
#include "Platform/HeadlessUiBridge.h"
#include "Probe.h"
#include "ProbeStore.h"
#include "Recover/Copier.h"
#include "Recover/QuickOpen.h"
#include "Recover/RecoverJobs.h"
#include "Recover/UnfinishedCopies.h"

namespace {

std::atomic<uint64_t> g_jobsFailFirst{1};
std::atomic<uint64_t> g_jobsFailLast{0};
std::atomic<uint64_t> g_jobsStopAfter{0};
// --kill-at: the step and how many of it pass before the kill.
UnfinishedStep g_killStep = UnfinishedStep::kLineWritten;
std::atomic<uint64_t> g_killCountdown{0};

void KillAtCount() {
  if (g_killCountdown.load() != 0 && g_killCountdown.fetch_sub(1) == 1) raise(SIGKILL);
}
void KillAtStep(UnfinishedStep step) {
  if (step == g_killStep) KillAtCount();
}
// --kill-at link N: before the N-th unnamed copy is linked under its real name.
void KillAtLink(CopyStep step) {
  if (step == CopyStep::kLinking) KillAtCount();
}
std::atomic<uint64_t> g_bytesRead{0};

// The byte counts to pause at, in increasing order, and how many of them were passed.
constexpr size_t kMaxPauses = 4;
std::atomic<uint64_t> g_jobsPauseAfter[kMaxPauses] = {};
size_t g_pauseCount = 0;  // set before the job starts
std::atomic<size_t> g_pausesPassed{0};
std::atomic<bool> g_stopSignalled{false};
std::atomic<bool> g_resumeSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);
void OnStopSignal(int) { g_stopSignalled.store(true); }
void OnResumeSignal(int) { g_resumeSignalled.store(true); }

// A stop signal, or the byte count of --stop-after-bytes, presses Stop once, as a user's click does:
// pressed again, it would stop the wait for the stopped worker's end too, and the end would tell
// counts that are not final.
std::atomic<bool> g_stopPressed{false};
void PressStopOnce() {
  if (!g_stopPressed.load() && PressProgressStop()) g_stopPressed.store(true);
}

// "paused" on the standard output, then a wait (a minute at most) for SIGUSR1 or a stop signal, so
// that a test can change the target or signal the probe at a known point of the copy.
void Pause() {
  g_resumeSignalled.store(false);
  std::printf("paused\n");
  std::fflush(stdout);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!g_resumeSignalled.load() && !g_stopSignalled.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A stop signal is a Stop from here on, not from the watcher's next look.
  if (g_stopSignalled.load()) PressStopOnce();
}

ssize_t ProbePieceReader(int fd, void* buffer, size_t bytes, uint64_t offset) {
  const uint64_t first = offset / 512;
  const uint64_t last = (offset + bytes - 1) / 512;
  // No range given (first above last): no read fails, also one that spans sectors 0 and 1.
  if (g_jobsFailFirst <= g_jobsFailLast && first <= g_jobsFailLast && last >= g_jobsFailFirst) return -1;
  const uint64_t read = g_bytesRead.fetch_add(bytes) + bytes;
  const uint64_t stopAfter = g_jobsStopAfter.load();
  if (stopAfter != 0 && read >= stopAfter) PressStopOnce();
  size_t next = g_pausesPassed.load();
  if (next < g_pauseCount && read >= g_jobsPauseAfter[next].load() &&
      g_pausesPassed.compare_exchange_strong(next, next + 1)) {
    Pause();
  }
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

SaveParams g_params;
bool AnswerSaveDialog(void*, uint32_t, uint64_t, SaveParams& out) {
  out = g_params;
  return true;
}

// The end is told on the caller's thread, and told again with the final counts by the bridge's
// thread once a worker that outlived the first telling ends: the report is kept under a lock.
std::mutex g_reportMutex;
RecoverEndReport g_report;
bool g_reportShown = false;
void RecordSummary(void*, const RecoverEndReport& report) {
  std::lock_guard lock(g_reportMutex);
  g_report = report;
  g_reportShown = true;
}

std::mutex g_launchMutex;
std::vector<std::vector<std::string>> g_launches;
bool RecordLaunch(const std::vector<std::string>& argv) {
  std::lock_guard lock(g_launchMutex);
  g_launches.push_back(argv);
  return true;
}

std::string JobsLine(const std::u16string& text) {
  std::string s = Utf16ToUtf8(text);
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

// The texts of the configuration package beside the probe, when it is there (messages and the
// summary show them; without the package they are empty).
void LoadTexts() {
  std::u16string error;
  if (ReadBaseCfg(error)) GetSoftCfgFromFile(error);
}

int JobsUsage() {
  std::fprintf(stderr,
               "usage: unearth-probe recover IMAGE OUTDIR --job current|selection [--item /CAPTION/PATH]... "
               "[--exists ask|overwrite|skip] [--answer yes|no] [--mode N] [--part N] [--fail-lba A-B] "
               "[--stop-after-bytes N] [--pause-after-bytes N]... [--kill-at line|made|link N] [--no-file-lines]\n"
               "       unearth-probe open IMAGE /CAPTION/PATH...\n");
  return 2;
}

// While a job runs, Ctrl-C or SIGTERM press its Stop, as a quit signal does in the window (and
// SIGUSR1 ends a --pause-after-bytes pause). The handlers only set lock-free flags; a watcher
// thread presses Stop (which takes a lock) for them.
class SignalsStopJob {
 public:
  SignalsStopJob() {
    struct sigaction action {};
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    // A second signal ends the probe at once.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (size_t i = 0; i < 2; ++i) installed_[i] = sigaction(kSignals[i], &action, &previous_[i]) == 0;
    struct sigaction resume {};
    resume.sa_handler = &OnResumeSignal;
    sigemptyset(&resume.sa_mask);
    resume.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &resume, nullptr);
    // A write over RLIMIT_FSIZE fails as a write (EFBIG) instead of ending the probe.
    std::signal(SIGXFSZ, SIG_IGN);
    watcher_ = std::thread([this] {
      while (!done_.load()) {
        if (g_stopSignalled.load()) PressStopOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~SignalsStopJob() { Release(); }
  SignalsStopJob(const SignalsStopJob&) = delete;
  SignalsStopJob& operator=(const SignalsStopJob&) = delete;
  void Release() {
    done_.store(true);
    if (watcher_.joinable()) watcher_.join();
    for (size_t i = 0; i < 2; ++i) {
      if (installed_[i]) sigaction(kSignals[i], &previous_[i], nullptr);
      installed_[i] = false;
    }
  }

 private:
  static constexpr int kSignals[2] = {SIGINT, SIGTERM};
  struct sigaction previous_[2] {};
  bool installed_[2] = {};
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

void PrintMessages(const HeadlessUiBridge& bridge) {
  for (const HeadlessUiBridge::ShownMessage& m : bridge.ShownMessages()) {
    std::printf("message\t%s\n", JobsLine(m.text).c_str());
  }
}

}  // namespace

std::map<std::string, std::pair<uint32_t, uint32_t>> ItemsByPath(const FoundFileStore& store) {
  std::map<std::string, std::pair<uint32_t, uint32_t>> items;
  for (const ProbeItem& item : CollectItems(store)) {
    items[ProbeItemPath(item)] = {item.volumeIndex, item.id};
    std::string top(1, '/');
    top += Utf16ToUtf8(item.path.front());
    items[top] = {item.volumeIndex, kRootFolderId};
  }
  return items;
}

int ProbeRecoverJob(const ProbeArgs& args) {
  ProbeOptions options;
  std::string job;
  std::vector<std::string> itemPaths;
  uint32_t answer = 1;
  bool fileLines = true;
  g_params.existsChoice = kExistsOverwrite;
  g_params.copyMode = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--job" && hasValue) {
      job = args[++i];
    } else if (a == "--item" && hasValue) {
      itemPaths.push_back(args[++i]);
    } else if (a == "--exists" && hasValue) {
      const std::string v = args[++i];
      if (v == "ask") g_params.existsChoice = kExistsAsk;
      else if (v == "overwrite") g_params.existsChoice = kExistsOverwrite;
      else if (v == "skip") g_params.existsChoice = kExistsSkip;
      else return JobsUsage();
    } else if (a == "--answer" && hasValue) {
      answer = args[++i] == "yes" ? 1 : 0;
    } else if (a == "--mode" && hasValue) {
      g_params.copyMode = static_cast<uint32_t>(std::atoi(args[++i].c_str()));
    } else if (a == "--part" && hasValue) {
      options.part = std::atoi(args[++i].c_str());
    } else if (a == "--fail-lba" && hasValue) {
      const std::string v = args[++i];
      const size_t dash = v.find('-');
      if (dash == std::string::npos) return JobsUsage();
      g_jobsFailFirst = std::strtoull(v.substr(0, dash).c_str(), nullptr, 10);
      g_jobsFailLast = std::strtoull(v.substr(dash + 1).c_str(), nullptr, 10);
    } else if (a == "--no-file-lines") {
      fileLines = false;
    } else if (a == "--stop-after-bytes" && hasValue) {
      g_jobsStopAfter = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (a == "--kill-at" && i + 2 < args.size()) {
      const std::string step = args[++i];
      if (step != "line" && step != "made" && step != "link") return JobsUsage();
      g_killStep = step == "line" ? UnfinishedStep::kLineWritten : UnfinishedStep::kCopyMade;
      g_killCountdown = std::strtoull(args[++i].c_str(), nullptr, 10);
      if (step == "link") {
        SetCopyStepHook(KillAtLink);
      } else {
        SetUnfinishedStepHook(KillAtStep);
      }
    } else if (a == "--pause-after-bytes" && hasValue) {
      const uint64_t bytes = std::strtoull(args[++i].c_str(), nullptr, 10);
      if (g_pauseCount == kMaxPauses || (g_pauseCount != 0 && bytes <= g_jobsPauseAfter[g_pauseCount - 1].load()))
        return JobsUsage();
      g_jobsPauseAfter[g_pauseCount++] = bytes;
    } else if (options.image.empty()) {
      options.image = a;
    } else if (options.outDir.empty()) {
      options.outDir = a;
    } else {
      return JobsUsage();
    }
  }
  if (options.image.empty() || options.outDir.empty() || options.part == 0 || g_params.copyMode > 2 ||
      (job != "current" && job != "selection") || (job == "current" && itemPaths.size() != 1)) {
    return JobsUsage();
  }
  FoundFileStore store;
  if (!RunQuickScan(options, store)) return 1;
  const auto items = ItemsByPath(store);
  // After the scan, so the items keep the names `list` prints.
  LoadTexts();
  std::vector<std::pair<uint32_t, uint32_t>> chosen;
  for (const std::string& path : itemPaths) {
    const auto it = items.find(path);
    if (it == items.end()) {
      std::fprintf(stderr, "unearth-probe: no item %s; the items are:\n", path.c_str());
      for (const auto& [known, address] : items) std::fprintf(stderr, "  %s\n", known.c_str());
      ClearFileStore(store);
      return 1;
    }
    chosen.push_back(it->second);
  }
  {
    StoreReadLock lock(store.StoreLock);
    SetCurrentVolume(*StoreVolume(store, kFirstRealVolumeIndex));
  }
  g_params.target = Utf8ToUtf16(options.outDir);

  HeadlessUiBridge bridge;
  bridge.SetMessageAnswer(answer);
  InstallUiBridge(&bridge);
  SetSaveParamAsker(AnswerSaveDialog);
  SetRecoverSummaryShower(RecordSummary);
  if (g_jobsFailLast >= g_jobsFailFirst || g_jobsStopAfter != 0 || g_pauseCount != 0)
    SetPieceReaderForTest(ProbePieceReader);
  std::mutex linesMutex;
  if (fileLines) {
    SetRecoverFileObserver([&](FileOutcome outcome, const std::u16string& path) {
      static const char* const kWords[] = {"made", "replaced", "skipped", "failed"};
      std::lock_guard lock(linesMutex);
      std::printf("%s\t%s\n", kWords[static_cast<uint32_t>(outcome)], Utf16ToUtf8(path).c_str());
    });
  }

  SignalsStopJob signals;
  if (job == "current") {
    SaveCurrFile(store, chosen[0].first, chosen[0].second, nullptr);
  } else {
    for (const auto& [a, n] : chosen) SetCheckStateAndPropagate(store, 0, a, n);
    uint32_t count = 0;
    uint64_t bytes = 0;
    {
      StoreReadLock lock(store.StoreLock);
      SumCheckedAllVolumes(store, count, bytes);
    }
    RecoverSelectedFiles(store, count, bytes);
  }
  signals.Release();
  JoinRecoverWorker(kJobJoinMs);
  SetRecoverFileObserver(nullptr);
  SetPieceReaderForTest(nullptr);
  RecoverEndReport r;
  bool shown = false;
  {
    std::lock_guard lock(g_reportMutex);
    r = g_report;
    shown = g_reportShown;
  }
  const bool finished = shown && r.finished;
  std::printf("selected %u\nwritten %u\nfailed %u\nskipped %u\nincomplete %u\nnot-named %u\nmarked %u\n", r.selected,
              r.recovered, r.failed, r.skipped, r.incomplete, r.notNamed, r.marked);
  std::printf("copied-unknown %u\n", r.copiedUnknown);
  std::printf("read-failures %u/%u\n", OtherReadFailures.load(), OtherReadCount.load());
  PrintMessages(bridge);
  std::printf("heading\t%s\n", JobsLine(r.heading).c_str());
  std::printf("summary\t%s\n", JobsLine(r.summary).c_str());
  for (const std::u16string& line : r.listLines) std::printf("list\t%s\n", Utf16ToUtf8(line).c_str());
  if (!r.listFile.empty()) std::printf("listfile\t%s\n", Utf16ToUtf8(r.listFile).c_str());
  std::printf("counts %s\n", r.countsFinal ? "final" : "not-final");
  std::printf("state %s\n", finished ? "finished" : "stopped");
  bridge.Stop();
  InstallUiBridge(nullptr);
  ClearFileStore(store);
  return finished ? 0 : 3;
}

int ProbeOpen(const ProbeArgs& args) {
  if (args.size() < 2) return JobsUsage();
  ProbeOptions options;
  options.image = args[0];
  FoundFileStore store;
  if (!RunQuickScan(options, store)) return 1;
  const auto items = ItemsByPath(store);
  // After the scan, so the items keep the names `list` prints.
  LoadTexts();
  {
    StoreReadLock lock(store.StoreLock);
    SetCurrentVolume(*StoreVolume(store, kFirstRealVolumeIndex));
  }
  HeadlessUiBridge bridge;
  InstallUiBridge(&bridge);
  SetProgramLauncher(RecordLaunch);
  int exitCode = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const auto it = items.find(args[i]);
    if (it == items.end()) {
      std::fprintf(stderr, "unearth-probe: no item %s\n", args[i].c_str());
      exitCode = 1;
      continue;
    }
    size_t launchesBefore = 0;
    {
      std::lock_guard lock(g_launchMutex);
      launchesBefore = g_launches.size();
    }
    std::u16string copy;
    const uint32_t result = QuickOpenFile(store, it->second.first, it->second.second, nullptr, &copy);
    std::printf("copy\t%s\n", Utf16ToUtf8(copy).c_str());
    struct stat st {};
    const std::string folder = Utf16ToUtf8(GetQuickOpenFolder());
    std::printf("mode\t%o\n", stat(folder.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u);
    std::string argvLine = "argv";
    {
      std::lock_guard lock(g_launchMutex);
      for (size_t k = launchesBefore; k < g_launches.size(); ++k) {
        for (const std::string& arg : g_launches[k]) argvLine += "\t" + arg;
      }
    }
    std::printf("%s\nresult\t%u\n", argvLine.c_str(), result);
    if (!result) exitCode = 3;
  }
  JoinRecoverWorker(kJobJoinMs);
  PrintMessages(bridge);
  SetProgramLauncher(nullptr);
  bridge.Stop();
  InstallUiBridge(nullptr);
  ClearFileStore(store);
  return exitCode;
}
