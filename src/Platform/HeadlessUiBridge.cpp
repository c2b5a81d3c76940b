/*
 * Runs the bridge's queued calls on a worker thread that stands in for a GUI thread, and records
 * message boxes instead of showing them. Enqueue appends to a deque under queueMutex_ and wakes
 * Pump, which runs each call outside the lock. ServeUntil lets that same thread keep draining the
 * queue while it waits. The destructor calls Stop, which wakes and joins the thread before the
 * members it uses go away.
 */
#include "Platform/HeadlessUiBridge.h"

// pump_ is declared last, so the mutex, condition and queue are built before the thread starts
// running Pump.
HeadlessUiBridge::HeadlessUiBridge() : pump_([this] { Pump(); }) {}

HeadlessUiBridge::~HeadlessUiBridge() { Stop(); }

bool HeadlessUiBridge::IsUiThread() const { return std::this_thread::get_id() == pump_.get_id(); }

void HeadlessUiBridge::Enqueue(std::function<void()> fn) {
  {
    std::lock_guard lock(queueMutex_);
    if (stopping_) return;
    queue_.push_back(std::move(fn));
  }
  queueReady_.notify_one();
}

void HeadlessUiBridge::Pump() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(queueMutex_);
      queueReady_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Once stopping_ is set, calls still in the queue are abandoned.
      if (stopping_) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

std::function<void()> HeadlessUiBridge::TakeQueued(std::chrono::milliseconds maxWait) {
  std::unique_lock lock(queueMutex_);
  queueReady_.wait_for(lock, maxWait, [&] { return stopping_ || !queue_.empty(); });
  if (stopping_ || queue_.empty()) return {};
  std::function<void()> fn = std::move(queue_.front());
  queue_.pop_front();
  return fn;
}

void HeadlessUiBridge::ServeUntil(const std::function<bool()>& stop) {
  // The pump thread waits inside a call of its own: it runs what is queued meanwhile, as the
  // event loop of a window does inside a modal dialog.
  while (!stop()) {
    if (std::function<void()> fn = TakeQueued(std::chrono::milliseconds(5))) fn();
  }
}

void HeadlessUiBridge::Stop() {
  // Closing first wakes every thread waiting in RunOnUiThread, since that wait also ends on
  // closed_; the calls cleared below never run.
  Close();
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
    queue_.clear();
  }
  queueReady_.notify_all();
  // Joining is skipped when Stop runs on the pump thread, since a thread cannot join itself.
  if (pump_.joinable() && std::this_thread::get_id() != pump_.get_id()) pump_.join();
}

uint32_t HeadlessUiBridge::ShowMessageBoxOnUi(const std::u16string& text,
                                              const std::u16string& first,
                                              const std::u16string& second) {
  std::lock_guard lock(queueMutex_);
  shown_.push_back({text, first, second});
  // Every box gets the same preset answer: 1 unless SetMessageAnswer changed it.
  return answer_;
}

std::vector<HeadlessUiBridge::ShownMessage> HeadlessUiBridge::ShownMessages() const {
  std::lock_guard lock(queueMutex_);
  return shown_;
}

void HeadlessUiBridge::SetMessageAnswer(uint32_t answer) {
  std::lock_guard lock(queueMutex_);
  answer_ = answer;
}
