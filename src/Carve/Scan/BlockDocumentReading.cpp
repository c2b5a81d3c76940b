#include "Carve/Scan/BlockDocumentReading.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "Base/CheckedHeap.h"
#include "Carve/Scan/CarvedRecords.h"

namespace {

struct Job {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t type = 0;
  uint64_t start = 0;
  CarvedFileInfo* info = nullptr;
  BlockDocumentReading::State* owner = nullptr;
};

}  // namespace

struct BlockDocumentReading::State {
  const uint8_t* block = nullptr;
  uint64_t length = 0;
  std::deque<Job> jobs;  // addresses stay while jobs are added
  size_t done = 0;       // under the helper's lock
  State* outer = nullptr;
  bool open = true;
};

namespace {

thread_local BlockDocumentReading::State* g_open = nullptr;

constexpr std::chrono::microseconds kSpin{400};

void Read(Job& job) { job.info = ReadDocumentInfo(job.data, job.type, job.size, true); }

// The helper thread and its queue. It sleeps while the queue is empty; it lives as long as the
// process and is joined when the process ends.
class Helper {
 public:
  // Null when the thread cannot be started.
  static Helper* Get() {
    try {
      static Helper helper;
      return &helper;
    } catch (const std::system_error&) {
      return nullptr;
    }
  }

  void Queue(Job* job) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(job);
      queued_.store(queue_.size(), std::memory_order_relaxed);
      wake = idle_;
    }
    if (wake) work_.notify_one();
  }

  // Until every job of `state` is read: takes its jobs still queued and reads them here, else
  // waits for the helper.
  void WaitFor(BlockDocumentReading::State& state) {
    std::unique_lock lock(mutex_);
    while (state.done < state.jobs.size()) {
      const auto queued =
          std::find_if(queue_.begin(), queue_.end(), [&](const Job* job) { return job->owner == &state; });
      if (queued == queue_.end()) {
        finished_.wait(lock);
        continue;
      }
      Job* job = *queued;
      queue_.erase(queued);
      queued_.store(queue_.size(), std::memory_order_relaxed);
      lock.unlock();
      Read(*job);
      lock.lock();
      ++state.done;
    }
  }

 private:
  Helper() : thread_([this] { Loop(); }) {}
  ~Helper() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty() && !stop_) {
        // Documents come in runs, and waking a sleeping helper costs the scan thread a system
        // call: the helper looks again for a short while before it sleeps, giving way to any
        // thread that wants the processor meanwhile.
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpin;
        while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        lock.lock();
      }
      while (queue_.empty() && !stop_) {
        idle_ = true;
        work_.wait(lock);
        idle_ = false;
      }
      if (queue_.empty()) return;
      Job* job = queue_.front();
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      lock.unlock();
      Read(*job);
      lock.lock();
      ++job->owner->done;
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<Job*> queue_;
  std::atomic<size_t> queued_{0};  // queue_.size(), for the look before sleeping
  bool idle_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace

BlockDocumentReading::BlockDocumentReading(const uint8_t* block, uint64_t length) : state_(std::make_unique<State>()) {
  state_->block = block;
  state_->length = block ? length : 0;
  state_->outer = g_open;
  g_open = state_.get();
}

BlockDocumentReading::~BlockDocumentReading() {
  if (!state_->open) return;
  Close();
  for (Job& job : state_->jobs) FreeMem(job.info);
}

void BlockDocumentReading::Close() {
  // Out of this thread's chain of open readings first, so that nothing read while waiting can
  // queue more.
  for (State** link = &g_open; *link; link = &(*link)->outer) {
    if (*link == state_.get()) {
      *link = state_->outer;
      break;
    }
  }
  state_->open = false;
  if (!state_->jobs.empty()) Helper::Get()->WaitFor(*state_);
}

void BlockDocumentReading::Finish(ScanHitList& hits) {
  if (!state_->open) return;
  Close();
  // Jobs and hits are both in the order of their starts.
  auto hit = hits.begin();
  for (Job& job : state_->jobs) {
    hit = std::find_if(hit, hits.end(), [&](const ScanHit& h) { return h.start >= job.start; });
    if (hit != hits.end() && hit->start == job.start && !hit->extra) {
      hit->extra = job.info;
    } else {
      FreeMem(job.info);
    }
    job.info = nullptr;
  }
}

bool ReadDocumentInfoLater(const uint8_t* data, CarveItem& item, uint32_t size) {
  BlockDocumentReading::State* state = g_open;
  if (!state || !data) return false;
  const auto at = reinterpret_cast<uintptr_t>(data), block = reinterpret_cast<uintptr_t>(state->block);
  if (at < block || at - block > state->length || size > state->length - (at - block)) return false;
  Helper* helper = Helper::Get();
  if (!helper) return false;
  Job& job = state->jobs.emplace_back();
  job.data = data;
  job.size = size;
  job.type = item.type;
  job.start = item.start;
  job.owner = state;
  try {
    helper->Queue(&job);
  } catch (const std::bad_alloc&) {
    state->jobs.pop_back();
    return false;
  }
  FreeMem(item.extra);
  item.extra = nullptr;
  return true;
}
