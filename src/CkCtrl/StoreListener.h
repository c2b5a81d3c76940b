// What every found-file view shares: its registration as a listener window of the store, and the
// reads of the store from the UI thread.
//
// Message handlers take the StoreLock shared and may wait for a worker. Painting never waits: a
// paint takes the lock only when it is free at once, and otherwise draws what it drew before and
// asks for another paint shortly. The UI thread never takes the lock twice: a read made while it
// already holds the lock (a repaint or a model call from inside a handler, of this view or another)
// uses that hold.
#pragma once

#include <QObject>
#include <QTimer>

class QWidget;

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "FoundFiles/FoundFileStore.h"

// The ids of `current` that are not in `shown`, in the order of `current`, each once. Linear: the
// shown ids are marked in a bitmap, so a million rows cost one pass each.
std::vector<uint32_t> IdsNotShown(const std::vector<uint32_t>& shown, const std::vector<uint32_t>& current);

// The store messages of a view that is out of sight (a hidden pane of the results page, the
// detail list while the thumbnails show, the results page behind the device page): they wait,
// and the view catches up once when it is shown. A message that repeats one already waiting
// replaces it (check changes of a folder count once, whatever item changed), a reload drops
// everything before it, and thumbnail-ready notices are never held (they name single cells).
// While the window itself is not shown every message is handled at once, as before.
class HiddenPaneMessages : public QObject {
 public:
  using Handler = std::function<int64_t(uint32_t msg, uint64_t wParam, int64_t lParam)>;
  // A child of the pane (not owned); handler is the pane's own.
  HiddenPaneMessages(QWidget* pane, Handler handler);

  // Handles the message now, or keeps it for the next showing of the pane (answering 1).
  int64_t Deliver(uint32_t msg, uint64_t wParam, int64_t lParam);
  // Whether messages wait for the pane to be shown.
  bool Stale() const { return !waiting_.empty(); }
  size_t WaitingCount() const { return waiting_.size(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Message {
    uint32_t msg;
    uint64_t wParam;
    int64_t lParam;
  };
  bool OutOfSight() const;
  void CatchUp();

  QWidget* pane_;  // not owned: the parent
  Handler handler_;
  std::vector<Message> waiting_;
};

class StoreReader {
 public:
  explicit StoreReader(QObject* owner);
  ~StoreReader();

  void SetStore(FoundFileStore* store) { store_ = store; }
  FoundFileStore* Store() const { return store_; }

  // Registers the handler with the current bridge and the target with the store's listeners.
  // Unregistered in the destructor.
  void Listen(std::function<int64_t(uint32_t msg, uint64_t wParam, int64_t lParam)> handler);
  // The same for a view: messages that reach it while it is out of sight wait until it is shown.
  void ListenWhileShown(QWidget* view, std::function<int64_t(uint32_t msg, uint64_t wParam, int64_t lParam)> handler);
  const HiddenPaneMessages* Waiting() const { return waiting_; }
  UiTargetId Target() const { return target_; }

  // Whether this thread holds the lock now (through a Hold or a readable TryHold of any view).
  // Functions that take the lock themselves ([locks]) must not be called while it is held.
  bool Held() const;

  // A read of a handler: waits for the lock unless this thread holds it already.
  class Hold {
   public:
    explicit Hold(StoreReader& reader);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    StoreReader& reader_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  // A read of a paint: holds the lock only when it is free at once (or already held). When it is
  // not, `busy` is told and the reader asks for `repaint` after 50 ms.
  class TryHold {
   public:
    explicit TryHold(StoreReader& reader);
    ~TryHold();
    TryHold(const TryHold&) = delete;
    TryHold& operator=(const TryHold&) = delete;
    bool Readable() const { return readable_; }

   private:
    StoreReader& reader_;
    std::shared_lock<std::shared_mutex> lock_;
    bool readable_ = false;
  };

  // The store's view mode (read under a Hold); the folder mode when there is no store.
  int32_t StoreViewMode();

  // What a paint that found the store busy asks for again.
  void SetRepaint(std::function<void()> repaint);

 private:
  FoundFileStore* store_ = nullptr;  // not owned: the application's store
  UiTargetId target_ = 0;
  HiddenPaneMessages* waiting_ = nullptr;  // child of the view, when it listens while shown
  QTimer busyRepaint_;
};
