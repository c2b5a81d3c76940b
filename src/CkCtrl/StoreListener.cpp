/*
 * Coordinates reads of the shared store from the UI thread and the delivery of store messages to
 * views. StoreReader registers a handler with the UI bridge and the store's listener list. Hold
 * and TryHold take the store's shared lock only at the outermost read on the thread; the depth is
 * counted in one thread_local shared by every reader, so a nested read of any view reuses the
 * outer lock. A TryHold that cannot get the lock at once starts a single-shot timer whose timeout
 * runs the repaint given to SetRepaint. HiddenPaneMessages queues messages while its pane is
 * hidden inside a visible window, merges repeats, and replays them when the pane is shown or when
 * the next message is handled at once.
 */
#include "CkCtrl/StoreListener.h"

#include <QEvent>
#include <QWidget>

#include <algorithm>

#include "Platform/UiBridge.h"

namespace {
constexpr int kBusyRepaintMs = 50;
// How deep the UI thread is inside reads of the store, over every view: a nested read of any view
// uses the outer hold instead of taking the lock again.
thread_local int readDepth = 0;
}

std::vector<uint32_t> IdsNotShown(const std::vector<uint32_t>& shown, const std::vector<uint32_t>& current) {
  uint32_t top = 0;
  for (uint32_t id : shown) top = std::max(top, id);
  for (uint32_t id : current) top = std::max(top, id);
  // The bitmap has one entry per id up to the largest: ids up to 9 take 10 entries, so memory
  // follows the largest id, not the count.
  std::vector<bool> marked(static_cast<size_t>(top) + 1, false);
  for (uint32_t id : shown) marked[id] = true;
  std::vector<uint32_t> fresh;
  for (uint32_t id : current)
    if (!marked[id]) {
      // Marking a fresh id as well drops repeats within current: shown {3} and current {5, 3, 5}
      // give {5}.
      marked[id] = true;
      fresh.push_back(id);
    }
  return fresh;
}

// The owner becomes the timer's parent, and SetRepaint uses that parent as the connection's
// context.
StoreReader::StoreReader(QObject* owner) : busyRepaint_(owner) {
  busyRepaint_.setSingleShot(true);
  busyRepaint_.setInterval(kBusyRepaintMs);
}

StoreReader::~StoreReader() {
  // Only a registered target is unregistered, and only while a bridge still exists.
  if (target_ != 0 && CurrentUiBridge() != nullptr) CurrentUiBridge()->UnregisterTarget(target_);
}

void StoreReader::Listen(std::function<int64_t(uint32_t, uint64_t, int64_t)> handler) {
  UiBridge* bridge = CurrentUiBridge();
  // A second call is ignored while a target is registered; with no bridge or no store nothing is
  // registered.
  if (bridge == nullptr || store_ == nullptr || target_ != 0) return;
  target_ = bridge->RegisterTarget(std::move(handler));
  AddStoreListener(*store_, target_);
}

void StoreReader::ListenWhileShown(QWidget* view, std::function<int64_t(uint32_t, uint64_t, int64_t)> handler) {
  // The same conditions as Listen are checked first, so that no HiddenPaneMessages is created for
  // a call that Listen would refuse.
  if (CurrentUiBridge() == nullptr || store_ == nullptr || target_ != 0) return;
  waiting_ = new HiddenPaneMessages(view, std::move(handler));
  Listen([waiting = waiting_](uint32_t msg, uint64_t w, int64_t l) { return waiting->Deliver(msg, w, l); });
}

void StoreReader::SetRepaint(std::function<void()> repaint) {
  // Each call adds another connection. It is tied to the timer's parent, so it ends when that
  // object is destroyed.
  QObject::connect(&busyRepaint_, &QTimer::timeout, busyRepaint_.parent(), std::move(repaint));
}

bool StoreReader::Held() const { return readDepth > 0; }

StoreReader::Hold::Hold(StoreReader& reader) : reader_(reader) {
  // Only the outermost read takes the lock. Inner holds leave lock_ empty, so their destruction
  // releases nothing.
  if (readDepth == 0 && reader_.store_ != nullptr) lock_ = std::shared_lock(reader_.store_->StoreLock);
  ++readDepth;
}

StoreReader::Hold::~Hold() { --readDepth; }

StoreReader::TryHold::TryHold(StoreReader& reader) : reader_(reader) {
  if (reader_.store_ == nullptr) return;
  if (readDepth == 0) {
    // try_to_lock never waits. On failure the timer is started (restarted if it is running),
    // readable_ stays false and the depth is left unchanged, so the destructor has nothing to
    // undo.
    lock_ = std::shared_lock(reader_.store_->StoreLock, std::try_to_lock);
    if (!lock_.owns_lock()) {
      reader_.busyRepaint_.start();
      return;
    }
  }
  // When the depth is above zero the thread already holds the lock, so the read is allowed without
  // taking it again.
  readable_ = true;
  ++readDepth;
}

StoreReader::TryHold::~TryHold() {
  if (readable_) --readDepth;
}

int32_t StoreReader::StoreViewMode() {
  // Without a store, the folder mode is returned and the lock is never touched.
  if (store_ == nullptr) return kViewModeFolders;
  Hold hold(*this);
  return store_->viewMode;
}

// ---- Views out of sight ------------------------------------------------------------------------

HiddenPaneMessages::HiddenPaneMessages(QWidget* pane, Handler handler)
    : QObject(pane), pane_(pane), handler_(std::move(handler)) {
  // The filter watches the pane for its Show event, which triggers the catch-up.
  pane_->installEventFilter(this);
}

// Messages are held only when the pane is hidden while its window is visible; while the whole
// window is hidden, everything is handled at once.
bool HiddenPaneMessages::OutOfSight() const { return !pane_->isVisible() && pane_->window()->isVisible(); }

int64_t HiddenPaneMessages::Deliver(uint32_t msg, uint64_t wParam, int64_t lParam) {
  // Queued messages are replayed before the current one, so the handler sees them in the order
  // they arrived.
  if (msg == WM_STORE_PREVIEW_READY || !OutOfSight()) {
    CatchUp();
    return handler_(msg, wParam, lParam);
  }
  // A reload makes everything queued before it pointless.
  if (msg == WM_STORE_RELOAD) waiting_.clear();
  // Which item's check changed does not matter to a view: it redraws the folder's marks.
  const bool anyItem = msg == WM_STORE_CHECK_CHANGED;
  // A repeat is removed and appended again at the end. For example, check changes with wParam 7
  // and lParams 1 then 2 leave only the second; any other message must match all three values.
  std::erase_if(waiting_, [&](const Message& m) {
    return m.msg == msg && m.wParam == wParam && (anyItem || m.lParam == lParam);
  });
  waiting_.push_back({msg, wParam, lParam});
  // A queued message answers 1 to the bridge.
  return 1;
}

void HiddenPaneMessages::CatchUp() {
  if (waiting_.empty()) return;
  std::vector<Message> waiting;
  // Swapping empties waiting_ before the replay, so a Deliver or CatchUp reached from inside the
  // handler never changes the vector being walked.
  waiting.swap(waiting_);
  for (const Message& m : waiting) handler_(m.msg, m.wParam, m.lParam);
}

bool HiddenPaneMessages::eventFilter(QObject* watched, QEvent* event) {
  if (watched == pane_ && event->type() == QEvent::Show) CatchUp();
  // Returning false lets the Show event reach the pane as usual.
  return false;
}
