/*
 * Carries calls and messages from any thread to the UI thread and blocks the caller until they
 * finish. RegisterTarget stores handlers under increasing ids. Send and RunOnUiThread run work
 * through the subclass's Enqueue and wait on done_, while Post only queues. Dispatch counts
 * running calls in busy_ so that UnregisterTarget can wait for them. Close wakes every waiter and
 * turns later calls into no-ops. A process-wide bridge pointer and a per-thread MessageCapture
 * chain decide where ShowMessage goes.
 */
#include "Platform/UiBridge.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace {
// How often a wait that cannot be woken looks at what it waits for.
constexpr std::chrono::milliseconds kWaitPoll{5};
}  // namespace

UiBridge::~UiBridge() = default;

UiTargetId UiBridge::RegisterTarget(UiHandler handler) {
  std::lock_guard lock(mutex_);
  UiTargetId id = nextTarget_++;
  targets_.emplace(id, std::move(handler));
  return id;
}

void UiBridge::UnregisterTarget(UiTargetId target) {
  std::unique_lock lock(mutex_);
  targets_.erase(target);
  // A handler that unregisters its own target from inside a call must not wait for itself.
  if (IsUiThread()) return;
  // New calls already fail because the entry is gone. If a worker unregisters while the UI thread
  // is inside the handler, busy_[target] is 1 and this wait ends when Dispatch brings it to 0.
  done_.wait(lock, [&] { return busy_.find(target) == busy_.end(); });
}

int64_t UiBridge::Dispatch(UiTargetId target, uint32_t msg, uint64_t wParam, int64_t lParam) {
  UiHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(target);
    // An unknown or removed target gives 0, which Send passes on.
    if (it == targets_.end()) return 0;
    // Copied so the handler runs without the lock and may itself register, post or unregister.
    handler = it->second;
    ++busy_[target];
  }
  int64_t result = handler(msg, wParam, lParam);
  {
    std::lock_guard lock(mutex_);
    if (--busy_[target] == 0) busy_.erase(target);
  }
  done_.notify_all();
  return result;
}

bool UiBridge::RunOnUiThread(const std::function<void()>& fn) {
  if (IsUiThread()) {
    if (IsClosed()) return false;
    fn();
    return true;
  }
  struct Call {
    bool finished = false;
  };
  // Shared because the waiter may leave on Close before the queued call runs, and the call still
  // sets finished.
  auto call = std::make_shared<Call>();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
  }
  Enqueue([this, call, fn] {
    if (!IsClosed()) fn();
    {
      std::lock_guard lock(mutex_);
      call->finished = true;
    }
    done_.notify_all();
  });
  std::unique_lock lock(mutex_);
  // Ends when the call has run or the bridge has closed; false tells the caller fn may not have
  // run.
  done_.wait(lock, [&] { return call->finished || closed_; });
  return call->finished;
}

int64_t UiBridge::Send(UiTargetId target, uint32_t msg, uint64_t wParam, int64_t lParam) {
  if (IsClosed()) return 0;
  if (IsUiThread()) return Dispatch(target, msg, wParam, lParam);
  auto result = std::make_shared<std::atomic<int64_t>>(0);
  RunOnUiThread([this, result, target, msg, wParam, lParam] {
    result->store(Dispatch(target, msg, wParam, lParam));
  });
  // Stays 0 when the bridge closed before the call ran.
  return result->load();
}

bool UiBridge::Post(UiTargetId target, uint32_t msg, uint64_t wParam, int64_t lParam) {
  {
    std::lock_guard lock(mutex_);
    // The target is checked only now; if it is gone when the call runs, Dispatch does nothing.
    if (closed_ || targets_.find(target) == targets_.end()) return false;
  }
  Enqueue([this, target, msg, wParam, lParam] {
    if (!IsClosed()) Dispatch(target, msg, wParam, lParam);
  });
  return true;
}

uint32_t UiBridge::ShowMessageBox(const std::u16string& text, const std::u16string& first,
                                  const std::u16string& second) {
  // The answer outlives this call: a bridge closed while the box is open releases us early.
  auto answer = std::make_shared<std::atomic<uint32_t>>(0);
  RunOnUiThread([this, answer, text, first, second] {
    answer->store(ShowMessageBoxOnUi(text, first, second));
  });
  return answer->load();
}

void UiBridge::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  done_.notify_all();
}

bool UiBridge::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool UiBridge::WaitServing(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  auto over = [&] { return done() || std::chrono::steady_clock::now() >= deadline; };
  // On the UI thread the wait must keep serving queued calls, or a worker Sending to it meanwhile
  // would block until the deadline.
  if (IsUiThread()) {
    ServeUntil(over);
  } else {
    while (!over()) std::this_thread::sleep_for(kWaitPoll);
  }
  return done();
}

void UiBridge::ServeUntil(const std::function<bool()>& stop) {
  while (!stop()) std::this_thread::sleep_for(kWaitPoll);
}

namespace {
std::atomic<UiBridge*> g_bridge{nullptr};
}

void InstallUiBridge(UiBridge* bridge) { g_bridge.store(bridge); }
UiBridge* CurrentUiBridge() { return g_bridge.load(); }

int64_t SendUiMessage(UiTargetId target, uint32_t msg, uint64_t wParam, int64_t lParam) {
  UiBridge* bridge = CurrentUiBridge();
  return bridge ? bridge->Send(target, msg, wParam, lParam) : 0;
}

bool PostUiMessage(UiTargetId target, uint32_t msg, uint64_t wParam, int64_t lParam) {
  UiBridge* bridge = CurrentUiBridge();
  return bridge ? bridge->Post(target, msg, wParam, lParam) : false;
}

bool WaitServingUi(const std::function<bool()>& done, uint32_t maxMs) {
  // maxMs 0 means no deadline.
  const auto deadline = maxMs == 0 ? std::chrono::steady_clock::time_point::max()
                                   : std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  if (UiBridge* bridge = CurrentUiBridge()) return bridge->WaitServing(done, deadline);
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kWaitPoll);
  return done();
}

namespace {
// UTF-8 for the terminal; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F
      // 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}
}  // namespace

namespace {
thread_local MessageCapture* t_capture = nullptr;  // the innermost capture of this thread
}  // namespace

// Each capture links to the outer one and its destructor restores it, so captures must end in
// reverse order on the thread that made them.
MessageCapture::MessageCapture() : outer_(t_capture) { t_capture = this; }

MessageCapture::~MessageCapture() { t_capture = outer_; }

uint32_t ShowMessage(const std::u16string& text, const std::u16string& first,
                     const std::u16string& second) {
  // Under a capture the text is only collected and the answer is 0; the bridge is not touched.
  if (t_capture != nullptr) {
    t_capture->texts_.push_back(text);
    return 0;
  }
  UiBridge* bridge = CurrentUiBridge();
  // A closed bridge falls through to stderr, so the text still appears.
  if (bridge && !bridge->IsClosed()) return bridge->ShowMessageBox(text, first, second);
  std::string line = ToUtf8(text);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return 0;
}
