// Messages between worker threads and windows.
//
// Windows register a handler and get a target id. Workers reach them with SendUiMessage, which
// blocks until the UI thread has handled the message (a direct call when already on the UI
// thread), or PostUiMessage, which only queues. A message to a target that is gone, or one sent
// after the bridge was closed at shutdown, answers 0 and never blocks the worker for ever.
//
// One bridge is installed per process: the Qt application installs one that runs handlers on the
// GUI thread; tests install the headless one, which runs them on a pump thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Private message numbers keep their window-message values.
constexpr uint32_t WM_USER = 0x0400;

using UiTargetId = uint64_t;
using UiHandler = std::function<int64_t(uint32_t msg, uint64_t wParam, int64_t lParam)>;

class UiBridge {
 public:
  virtual ~UiBridge();

  UiTargetId RegisterTarget(UiHandler handler);
  // After this returns, the handler is never called again (a running call is waited for unless
  // the caller is that call itself).
  void UnregisterTarget(UiTargetId target);

  int64_t Send(UiTargetId target, uint32_t msg, uint64_t wParam, int64_t lParam);
  bool Post(UiTargetId target, uint32_t msg, uint64_t wParam, int64_t lParam);

  // Runs fn on the UI thread and waits for it; false when the bridge is closed (fn did not run
  // or its result is not waited for).
  bool RunOnUiThread(const std::function<void()>& fn);

  // The modal message box of the system: 1 when it ended with its first button, else 0.
  uint32_t ShowMessageBox(const std::u16string& text, const std::u16string& first,
                          const std::u16string& second);

  // Shutdown: every waiting sender is released with 0 and later messages are dropped.
  void Close();
  bool IsClosed() const;

  virtual bool IsUiThread() const = 0;

  // Waits until `done` answers true or the deadline passes; returns done(). On the UI thread the
  // wait goes on serving what workers queued for that thread (sent messages, message boxes, a
  // progress dialog asked for from a worker): a worker that needs the UI thread on its way to what
  // is waited for is never held by the wait itself. User input waits until the wait ends.
  bool WaitServing(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

 protected:
  // Runs the UI thread's queued work until `stop` answers true; called on the UI thread. A bridge
  // that cannot run that work from inside a call only polls `stop`.
  virtual void ServeUntil(const std::function<bool()>& stop);
  // Queues fn to run on the UI thread. Must not run it inline.
  virtual void Enqueue(std::function<void()> fn) = 0;
  // Shows the message box; called on the UI thread.
  virtual uint32_t ShowMessageBoxOnUi(const std::u16string& text, const std::u16string& first,
                                      const std::u16string& second) = 0;

 private:
  int64_t Dispatch(UiTargetId target, uint32_t msg, uint64_t wParam, int64_t lParam);

  mutable std::mutex mutex_;
  std::condition_variable done_;
  bool closed_ = false;
  UiTargetId nextTarget_ = 1;
  std::map<UiTargetId, UiHandler> targets_;
  std::map<UiTargetId, int> busy_;  // handler calls running now, per target
};

// The process-wide bridge (not owned). Install before any worker starts; uninstall after every
// worker was joined.
void InstallUiBridge(UiBridge* bridge);
UiBridge* CurrentUiBridge();

int64_t SendUiMessage(UiTargetId target, uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0);
bool PostUiMessage(UiTargetId target, uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0);

// Waits until done() holds or maxMs have passed (0: no bound); whether done() holds. Every wait of
// the UI thread for another thread goes through here: on the UI thread of the installed bridge it
// serves the UI meanwhile (UiBridge::WaitServing); elsewhere it polls.
bool WaitServingUi(const std::function<bool()>& done, uint32_t maxMs = 0);

// Shows the system's modal message dialog with the text. An empty first button text gives a single
// OK button. Returns 1 only when the dialog ended with its first button. Usable from any thread;
// before a bridge is installed the text goes to stderr and the answer is 0.
uint32_t ShowMessage(const std::u16string& text, const std::u16string& first = {},
                     const std::u16string& second = {});

// While one lives, the ShowMessage calls of the thread that made it show nothing: their texts are
// kept (each call answers 0), for a caller that tells a failure of several parts in one message
// of its own. Only for calls whose answer does not matter (one OK button).
class MessageCapture {
 public:
  MessageCapture();
  ~MessageCapture();
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;
  const std::vector<std::u16string>& Texts() const { return texts_; }

 private:
  friend uint32_t ShowMessage(const std::u16string&, const std::u16string&, const std::u16string&);
  MessageCapture* outer_;  // not owned
  std::vector<std::u16string> texts_;
};
