#include "Platform/UiBridge.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "Base/TextConvert.h"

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
  done_.wait(lock, [&] { return busy_.find(target) == busy_.end(); });
}

int64_t UiBridge::Dispatch(UiTargetId target, uint32_t msg, uint64_t wParam, int64_t lParam) {
  UiHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(target);
    if (it == targets_.end()) return 0;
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
  return result->load();
}

bool UiBridge::Post(UiTargetId target, uint32_t msg, uint64_t wParam, int64_t lParam) {
  {
    std::lock_guard lock(mutex_);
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

uint32_t ShowMessage(const std::u16string& text, const std::u16string& first,
                     const std::u16string& second) {
  UiBridge* bridge = CurrentUiBridge();
  if (bridge && !bridge->IsClosed()) return bridge->ShowMessageBox(text, first, second);
  std::string line = Utf16ToUtf8(text);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return 0;
}
