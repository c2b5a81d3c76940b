#include "DiskAccess/SectorIo.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"

std::atomic<uint32_t> SmallReadMode{0};
std::atomic<uint32_t> LastReadError{0};
std::atomic<uint32_t> BlockReadCount{0};
std::atomic<uint32_t> BlockReadFailures{0};
std::atomic<uint32_t> OtherReadCount{0};
std::atomic<uint32_t> OtherReadFailures{0};

namespace {

std::mutex DiskReadLock;
std::atomic<PieceReader> g_pieceReader{nullptr};
std::atomic<uint32_t> g_pieceWaitMs{0};  // 0: none installed, kPieceWaitMs

uint32_t PieceWaitMs() {
  const uint32_t milliseconds = g_pieceWaitMs.load();
  return milliseconds ? milliseconds : kPieceWaitMs;
}

ssize_t SystemPieceRead(int fd, void* buffer, size_t bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = pread(fd, static_cast<char*>(buffer) + done, bytes - done,
                      static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The I/O thread reads each piece into a buffer of its own and the caller copies it out. When a
// piece does not finish within the wait, the caller abandons the thread together with its buffers:
// the stalled read can then only ever land in memory nobody else uses, and the next request gets a
// fresh thread. Two buffers let the thread read the next piece while the caller copies the last
// one, so the copy costs no time next to the read.
//
// A read in place (the deep scan's ring slots) gives the threads shared memory instead: the pieces
// are read straight into it, by this thread and its helpers side by side (the kernel's copy out of
// the page cache is bound by one processor per read, and a cached image reads the faster the more
// pieces are copied at once), and each thread holds a reference to the memory while it reads. An
// abandoned thread keeps that reference, so its late read lands in memory that is freed only once
// it returns; the caller replaces the memory it gave up.
class PieceWorker {
 public:
  // The threads beside this one that read in place.
  static constexpr uint32_t kInPlaceHelpers = 3;

  struct Piece {
    uint64_t offset;
    uint32_t bytes;
  };

  PieceWorker() : state_(std::make_shared<State>()) {
    std::thread([state = state_] { Run(state, false); }).detach();
    for (uint32_t h = 0; h < kInPlaceHelpers; ++h) std::thread([state = state_] { Run(state, true); }).detach();
  }
  ~PieceWorker() { Abandon(); }

  // Reads the pieces in order, laid end to end, into out (copied from the thread's buffers), or
  // with `direct` straight into direct (out is then direct's memory). Returns the index of the
  // first piece that failed (pieces.size() when all were read) with its error code; timedOut when
  // a piece did not finish in time, after which this worker must be abandoned.
  size_t Read(int fd, const std::vector<Piece>& pieces, std::byte* out, const SharedReadMemory& direct,
              int& errorCode, bool& timedOut) {
    std::unique_lock lock(state_->mutex);
    timedOut = false;
    const auto wait = std::chrono::milliseconds(PieceWaitMs());
    // A read-ahead left over from a failed request must end before the buffers are reused.
    if (!state_->ready.wait_for(lock, wait, [&] { return state_->busy == 0; })) {
      timedOut = true;
      return 0;
    }
    state_->fd = fd;
    state_->pieces = pieces;
    state_->next = 0;
    state_->cancel = false;
    state_->direct = direct;
    state_->results.assign(pieces.size(), PieceResult{});
    for (Slot& slot : state_->slots) slot.piece = kNoPiece;
    state_->finished = 0;
    state_->lastFinish = std::chrono::steady_clock::now();
    state_->work.notify_one();
    if (direct) {
      state_->helperWork.notify_all();
      return ReadInPlace(lock, wait, errorCode, timedOut);
    }
    size_t offset = 0;
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (!state_->ready.wait_for(lock, wait, [&] { return state_->results[k].ready; })) {
        timedOut = true;
        return k;
      }
      const PieceResult result = state_->results[k];
      const bool complete = result.bytes == static_cast<ssize_t>(pieces[k].bytes);
      errorCode = result.errorCode;
      Slot& slot = state_->slots[k % 2];
      if (complete) std::memcpy(out + offset, slot.buffer.get(), pieces[k].bytes);
      slot.piece = kNoPiece;
      // The thread waits for this slot only while pieces remain: a one-piece request costs one
      // wake-up each way.
      if (complete && state_->next < pieces.size()) state_->work.notify_one();
      if (!complete) {
        state_->cancel = true;
        return k;
      }
      offset += pieces[k].bytes;
    }
    return pieces.size();
  }

  // The wait of a read in place: the threads read the pieces back to back and wake the caller
  // once, when the request ended; each piece still gets its own limit, counted from the end of
  // the last piece that ended before it.
  size_t ReadInPlace(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait, int& errorCode,
                     bool& timedOut) {
    const size_t count = state_->pieces.size();
    // After a failure the other thread's piece must end too, or it could land behind the
    // caller's zero-fill.
    auto ended = [&] { return state_->finished == count || (state_->cancel && state_->busy == 0); };
    for (;;) {
      const auto lastFinish = state_->lastFinish;
      if (state_->ready.wait_until(lock, lastFinish + wait, ended)) break;
      if (state_->lastFinish == lastFinish) {
        timedOut = true;  // the thread keeps `direct` until its read returns
        return state_->finished;
      }
    }
    // Pieces are taken in order and none runs now, so the first piece not read whole has ended:
    // it is the failed one.
    const size_t done = state_->finished;
    if (done < count) errorCode = state_->results[done].errorCode;
    state_->direct.reset();
    return done;
  }

  // Waits until no read-ahead runs, so the caller may close the descriptor. False when the wait
  // timed out (the worker must then be abandoned).
  bool WaitIdle() {
    std::unique_lock lock(state_->mutex);
    state_->cancel = true;
    const auto wait = std::chrono::milliseconds(PieceWaitMs());
    if (!state_->ready.wait_for(lock, wait, [&] { return state_->busy == 0; })) return false;
    state_->direct.reset();
    return true;
  }

  void Abandon() {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    state_->work.notify_all();
    state_->helperWork.notify_all();
    state_->ready.notify_all();
  }

 private:
  static constexpr size_t kNoPiece = ~size_t{0};
  struct Slot {
    std::unique_ptr<std::byte[]> buffer;
    uint32_t capacity = 0;
    size_t piece = kNoPiece;  // the piece this slot holds or is being read into
  };
  struct PieceResult {
    bool ready = false;
    ssize_t bytes = 0;
    int errorCode = 0;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable work;        // the thread waits here for a piece to read
    std::condition_variable helperWork;  // the helpers wait here for a piece to read in place
    std::condition_variable ready;  // callers wait here for a piece read or the thread idle
    int fd = -1;
    std::vector<Piece> pieces;
    std::vector<PieceResult> results;  // one per piece
    SharedReadMemory direct;           // read in place into this, else into the slots
    size_t next = 0;      // next piece to read
    size_t finished = 0;  // in place: pieces read whole, from the first on
    std::chrono::steady_clock::time_point lastFinish;  // in place: when the last piece ended
    bool cancel = false;  // the request failed: read no further
    int busy = 0;         // reads running
    bool abandoned = false;
    Slot slots[2];
  };

  // The thread's loop; a helper reads only in place.
  static void Run(std::shared_ptr<State> state, bool helper) {
    std::unique_lock lock(state->mutex);
    for (;;) {
      (helper ? state->helperWork : state->work).wait(lock, [&] {
        if (state->abandoned) return true;
        if (state->cancel || state->next >= state->pieces.size()) return false;
        if (state->direct) return true;
        return !helper && state->slots[state->next % 2].piece == kNoPiece;
      });
      if (state->abandoned) return;
      const size_t k = state->next++;
      const uint32_t bytes = state->pieces[k].bytes;
      std::byte* target;
      if (state->direct) {
        size_t at = 0;
        for (size_t j = 0; j < k; ++j) at += state->pieces[j].bytes;
        target = state->direct.get() + at;
      } else {
        Slot& slot = state->slots[k % 2];
        if (slot.capacity < bytes) {
          slot.buffer = std::make_unique<std::byte[]>(bytes);
          slot.capacity = bytes;
        }
        slot.piece = k;
        target = slot.buffer.get();
      }
      ++state->busy;
      const int fd = state->fd;
      const uint64_t offset = state->pieces[k].offset;
      lock.unlock();
      PieceReader hook = g_pieceReader.load();
      errno = 0;
      ssize_t n = hook ? hook(fd, target, bytes, offset) : SystemPieceRead(fd, target, bytes, offset);
      int error = errno;
      lock.lock();
      --state->busy;
      state->results[k] = {true, n, error};
      if (!state->direct) {
        state->ready.notify_all();
        continue;
      }
      // In place the pieces run back to back; a failed one ends the request, so nothing more is
      // read behind the caller's zero-fill.
      if (n == static_cast<ssize_t>(bytes)) {
        state->lastFinish = std::chrono::steady_clock::now();
        const size_t count = state->pieces.size();
        while (state->finished < count && state->results[state->finished].ready &&
               state->results[state->finished].bytes == static_cast<ssize_t>(state->pieces[state->finished].bytes)) {
          ++state->finished;
        }
      } else {
        state->cancel = true;
      }
      if (state->finished == state->pieces.size() || (state->cancel && state->busy == 0)) state->ready.notify_all();
    }
  }

  std::shared_ptr<State> state_;
};

std::unique_ptr<PieceWorker> g_worker;  // guarded by DiskReadLock

}  // namespace

void SetPieceReaderForTest(PieceReader reader) { g_pieceReader.store(reader); }
uint32_t SetPieceWait(uint32_t milliseconds) { return g_pieceWaitMs.exchange(milliseconds); }

OwnedDiskHandle& OwnedDiskHandle::operator=(OwnedDiskHandle&& other) noexcept {
  if (this != &other) {
    CloseDiskHandle(handle_);
    handle_ = std::move(other.handle_);
    other.handle_.fd = -1;
  }
  return *this;
}

OwnedDiskHandle::~OwnedDiskHandle() { CloseDiskHandle(handle_); }

namespace {
// Reads the pieces through the I/O thread (in place into `direct` when given); called under
// DiskReadLock only. bytesRead gets the length of the pieces read before the first failure (their
// bytes are in out). `stalled` tells that the abandoned thread may still write into `direct`.
bool ReadPieces(const DiskHandle& handle, const std::vector<PieceWorker::Piece>& pieces, std::byte* out,
                const SharedReadMemory& direct, size_t& bytesRead, bool& stalled) {
  if (!g_worker) g_worker = std::make_unique<PieceWorker>();
  int errorCode = 0;
  bool timedOut = false;
  stalled = false;
  size_t done = g_worker->Read(handle.fd, pieces, out, direct, errorCode, timedOut);
  bytesRead = 0;
  for (size_t k = 0; k < done && k < pieces.size(); ++k) bytesRead += pieces[k].bytes;
  if (timedOut) {
    g_worker.reset();  // abandons the stalled thread and its buffers
    stalled = true;
    LastReadError.store(ETIMEDOUT);
    return false;
  }
  if (done != pieces.size()) {
    LastReadError.store(errorCode != 0 ? static_cast<uint32_t>(errorCode) : static_cast<uint32_t>(EIO));
    // A read-ahead of the next piece may still use the descriptor, which the caller may close
    // once this returns.
    if (!g_worker->WaitIdle()) {
      g_worker.reset();
      stalled = true;
    }
    return false;
  }
  return true;
}

// ReadSectors into out, which is direct's memory when reading in place.
bool ReadSectorsTo(const DiskHandle& handle, std::byte* out, const SharedReadMemory& direct, uint64_t lba,
                   uint32_t count, bool& stalled) {
  stalled = false;
  const uint32_t piece = SmallReadMode.load() ? kSmallPieceSectors : kPieceSectors;
  std::lock_guard lock(DiskReadLock);
  const size_t requested = static_cast<size_t>(count) * kSectorSize;
  if (lba > handle.lastLba || handle.fd < 0) {
    std::memset(out, 0, requested);
    return false;
  }
  if (count > 0 && count - 1 > handle.lastLba - lba) {
    count = static_cast<uint32_t>(handle.lastLba - lba + 1);
  }
  std::vector<PieceWorker::Piece> pieces;
  pieces.reserve(count / piece + 1);
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(piece, count - done);
    pieces.push_back({(lba + done) * kSectorSize, n * kSectorSize});
    done += n;
  }
  size_t bytesRead = 0;
  const bool ok = pieces.empty() || ReadPieces(handle, pieces, out, direct, bytesRead, stalled);
  if (ok) bytesRead = static_cast<size_t>(count) * kSectorSize;
  // What was not read (from the failing piece on, and past the last sector) reads as zeros; the
  // pieces read are written whole, so nothing else needs clearing. Memory a stalled read may
  // still write into is the caller's to give up, not to clear.
  if (!stalled || !direct) std::memset(out + bytesRead, 0, requested - bytesRead);
  if (count == kBlockSectors) {
    BlockReadCount.fetch_add(1);
    if (!ok) BlockReadFailures.fetch_add(1);
  } else {
    OtherReadCount.fetch_add(1);
    if (!ok) OtherReadFailures.fetch_add(1);
  }
  return ok;
}
}  // namespace

bool ReadSectors(const DiskHandle& handle, void* buffer, uint64_t lba, uint32_t count) {
  bool stalled = false;
  return ReadSectorsTo(handle, static_cast<std::byte*>(buffer), nullptr, lba, count, stalled);
}

bool ReadSectorsInPlace(const DiskHandle& handle, const SharedReadMemory& memory, uint64_t lba, uint32_t count,
                        bool& stalled) {
  stalled = false;
  if (!memory) return false;
  return ReadSectorsTo(handle, memory.get(), memory, lba, count, stalled);
}

// ---- salvage ----

namespace {

// Sorts the ranges and joins those that overlap or touch.
std::vector<SectorRun> JoinRanges(std::vector<SectorRun> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const SectorRun& a, const SectorRun& b) { return a.first < b.first; });
  std::vector<SectorRun> out;
  for (const SectorRun& r : ranges) {
    if (r.count == 0) continue;
    if (!out.empty() && r.first <= out.back().first + out.back().count) {
      const uint64_t end = std::max(out.back().first + out.back().count, r.first + r.count);
      out.back().count = end - out.back().first;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// The reads of one pass and what they cost.
class SalvagePass {
 public:
  enum Result { kRead, kFailed, kRefused };

  SalvagePass(const DiskHandle& handle, uint8_t* buffer, uint64_t lba, SalvageBudget budget,
              const std::function<bool()>& giveUp, SalvageOutcome& outcome)
      : handle_(handle), buffer_(buffer), lba_(lba), budget_(budget), giveUp_(giveUp), outcome_(outcome) {}

  // Reads sectors [first, first + count) of the pass's range into their place in the buffer;
  // kRefused when the budget is spent (or the run is too long) or the caller gives up.
  Result Read(uint64_t first, uint32_t count) {
    if (Spent() || RunTooLong()) return kRefused;
    if (giveUp_ && giveUp_()) {
      outcome_.interrupted = true;
      stopped_ = true;
      return kRefused;
    }
    ++outcome_.reads;
    if (ReadSectors(handle_, buffer_ + (first - lba_) * kSectorSize, first, count)) {
      run_ = 0;
      return kRead;
    }
    ++outcome_.failedReads;
    ++failed_;
    ++run_;
    return kFailed;
  }
  // The failed reads of the pass are used up, or the caller gave up.
  bool Spent() const { return stopped_ || failed_ >= budget_.failedReads; }
  bool RunTooLong() const { return budget_.failedRun != 0 && run_ >= budget_.failedRun; }
  void ForgetRun() { run_ = 0; }

 private:
  const DiskHandle& handle_;
  uint8_t* buffer_;
  uint64_t lba_;
  SalvageBudget budget_;
  const std::function<bool()>& giveUp_;
  SalvageOutcome& outcome_;
  uint32_t failed_ = 0;
  uint32_t run_ = 0;
  bool stopped_ = false;
};

}  // namespace

uint64_t SalvageOutcome::UnreadSectors() const {
  uint64_t n = 0;
  for (const SectorRun& r : unread) n += r.count;
  return n;
}

SalvageOutcome SalvageSectors(const DiskHandle& handle, uint8_t* buffer, uint64_t lba, uint32_t count,
                              SalvageBudget budget, const std::function<bool()>& giveUp) {
  SalvageOutcome outcome;
  if (count == 0) return outcome;
  if (handle.fd < 0 || lba > handle.lastLba) {
    outcome.unread.push_back({lba, count});
    return outcome;
  }
  // Past the last sector there is nothing to salvage.
  if (count - 1 > handle.lastLba - lba) count = static_cast<uint32_t>(handle.lastLba - lba + 1);
  SalvagePass pass(handle, buffer, lba, budget, giveUp, outcome);
  std::vector<SectorRun> unread;

  // Halving, breadth first: every failed piece is split before any half of it is split again, so
  // the budget finds the good halves of the whole range first. Pieces not tried stay failed.
  std::vector<SectorRun> failed{{lba, count}};
  for (bool split = true; split && !pass.Spent() && !pass.RunTooLong();) {
    split = false;
    std::vector<SectorRun> next;
    for (const SectorRun& r : failed) {
      if (r.count <= kTrimSectors) {
        next.push_back(r);
        continue;
      }
      split = true;
      const uint64_t half = r.count / 2;
      for (const SectorRun piece : {SectorRun{r.first, half}, SectorRun{r.first + half, r.count - half}}) {
        if (pass.Read(piece.first, static_cast<uint32_t>(piece.count)) != SalvagePass::kRead) next.push_back(piece);
      }
    }
    failed = std::move(next);  // still in order; halves are joined only after the halving
  }
  failed = JoinRanges(std::move(failed));
  // A range that failed every way it was cut (a dead area), or the budget spent: the rest is lost.
  if (pass.Spent() || pass.RunTooLong()) {
    outcome.unread = std::move(failed);
    return outcome;
  }

  // Trimming: from both ends of every failed piece inwards, one sector at a time, up to the first
  // sector that fails. What lies between the two failures is left for scraping.
  std::vector<SectorRun> middles;
  for (const SectorRun& r : failed) {
    pass.ForgetRun();
    const uint64_t end = r.first + r.count;
    uint64_t front = r.first;
    SalvagePass::Result result = SalvagePass::kRead;
    while (front < end && (result = pass.Read(front, 1)) == SalvagePass::kRead) ++front;
    if (front == end) continue;
    if (result == SalvagePass::kRefused) {
      unread.push_back({front, end - front});
      continue;
    }
    unread.push_back({front, 1});
    uint64_t back = end - 1;
    while (back > front && (result = pass.Read(back, 1)) == SalvagePass::kRead) --back;
    if (back == front) continue;
    if (result == SalvagePass::kRefused) {
      unread.push_back({front + 1, back - front});
      continue;
    }
    unread.push_back({back, 1});
    if (back > front + 1) middles.push_back({front + 1, back - front - 1});
  }

  // Scraping: the sectors between two failures, one at a time. A long run of failures ends the
  // piece it is in (a bad area), not the others.
  for (const SectorRun& m : middles) {
    pass.ForgetRun();
    for (uint64_t s = m.first; s < m.first + m.count; ++s) {
      if (pass.Read(s, 1) == SalvagePass::kRead) continue;
      if (pass.Spent() || pass.RunTooLong()) {
        unread.push_back({s, m.first + m.count - s});
        break;
      }
      unread.push_back({s, 1});
    }
  }
  outcome.unread = JoinRanges(std::move(unread));
  return outcome;
}

void RetryUnreadSectors(const DiskHandle& handle, uint8_t* buffer, uint64_t lba, SalvageOutcome& outcome,
                        SalvageBudget budget, const std::function<bool()>& giveUp) {
  SalvagePass pass(handle, buffer, lba, budget, giveUp, outcome);
  std::vector<SectorRun> still;
  for (const SectorRun& r : outcome.unread) {
    for (uint64_t s = r.first; s < r.first + r.count; ++s) {
      if (pass.Spent() || pass.RunTooLong()) {
        still.push_back({s, r.first + r.count - s});
        break;
      }
      if (pass.Read(s, 1) != SalvagePass::kRead) still.push_back({s, 1});
    }
  }
  outcome.unread = JoinRanges(std::move(still));
}

bool ReadSectorsSalvaging(const DiskHandle& handle, uint8_t* buffer, uint64_t lba, uint32_t count) {
  if (ReadSectors(handle, buffer, lba, count)) return true;
  return SalvageSectors(handle, buffer, lba, count, kSalvageFirstPass, nullptr).unread.empty();
}

uint64_t GetDeviceSize(const DiskHandle& handle) {
  if (handle.fd < 0) return 0;
  struct stat st {};
  if (fstat(handle.fd, &st) != 0) return 0;
  // Only a disk's own answer counts: the end position of anything else means nothing (a
  // folder's is 2^63 on some file systems).
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    return ioctl(handle.fd, BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
  }
  return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

uint32_t CheckScanSource(int fd, uint64_t& bytes) {
  bytes = 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) return static_cast<uint32_t>(errno);
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return ENODEV;
  DiskHandle probe;
  probe.fd = fd;
  bytes = GetDeviceSize(probe);
  // An empty file, or a card reader without a card.
  if (bytes == 0) return ENODATA;
  // Shorter than one sector: there is no last sector to read, and a last LBA worked out from it
  // would wrap to 2^64 - 1 and disable every range check.
  if (bytes < kSectorSize) return EINVAL;
  return 0;
}

uint32_t CheckScanSource(const std::u16string& path, uint64_t& bytes) {
  bytes = 0;
  // Non-blocking: opening a pipe must not wait for a writer.
  const int fd = open(Utf16ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return static_cast<uint32_t>(errno);
  const uint32_t error = CheckScanSource(fd, bytes);
  close(fd);
  return error;
}

uint32_t GetLogicalSectorBytes(const DiskHandle& handle) {
  struct stat st {};
  if (handle.fd < 0 || fstat(handle.fd, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  int bytes = 0;
  return ioctl(handle.fd, BLKSSZGET, &bytes) == 0 && bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
}

bool QueryDriveFreeBytes(const std::u16string& path, uint64_t& freeBytes) {
  freeBytes = 0;
  struct statvfs fs {};
  if (statvfs(Utf16ToUtf8(path).c_str(), &fs) != 0) return false;
  const uint64_t blocks = fs.f_bavail, blockSize = fs.f_frsize;
  freeBytes = blockSize != 0 && blocks > UINT64_MAX / blockSize ? UINT64_MAX : blocks * blockSize;
  return true;
}

bool OpenImageFile(const std::u16string& path, DiskHandle& out) {
  out.fd = -1;
  int fd = open(Utf16ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    LastReadError.store(static_cast<uint32_t>(errno));
    return false;
  }
  uint64_t bytes = 0;
  if (const uint32_t error = CheckScanSource(fd, bytes)) {
    close(fd);
    LastReadError.store(error);
    errno = static_cast<int>(error);
    return false;
  }
  DiskHandle handle;
  handle.fd = fd;
  handle.name = path;
  handle.path = path;
  handle.imageSize = bytes;
  handle.lastLba = handle.imageSize / kSectorSize - 1;
  out = std::move(handle);
  return true;
}

void CloseDiskHandle(DiskHandle& handle) {
  if (handle.fd >= 0) {
    close(handle.fd);
    handle.fd = -1;
  }
}

// ---- read ring ----
//
// Committed blocks are the count slots from the read index on; the producer fills slot
// (read + count) % 12 in place and commits it, the consumer handles the slot at the read index in
// place and releases it. Either side waits on RingChanged, which every change of the ring, every
// scan-state change made through WakeReadRing and the producer's end notify.
//
// The slots lie 8 MiB apart in one memory file mapped twice back to back, so any run of
// consecutive slots, the ring's end included, reads as one span: the carving tail buffer views the
// blocks it needs where they were read instead of copying them, and keeps those slots from being
// written again until it lets them go. The producer writes through a mapping of its own for each
// slot, which a stalled read keeps: renewing the slot maps private memory over that mapping and
// gives the slot fresh pages, so what the read still writes reaches nothing the ring uses. Where
// memory files are refused, each slot is a mapping of its own and nothing can be viewed.

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1; older kernels refuse the advice
#endif

namespace {
constexpr size_t kRingSlotBytes = kRingBlockDataBytes;
constexpr size_t kRingBytes = size_t{kRingSlots} * kRingSlotBytes;
constexpr uint32_t kMaxKeptSlots = 8;
static_assert(kRingSlots > kMaxKeptSlots, "the producer needs a slot the viewer does not keep");

struct RingTrailer {
  uint64_t firstSector = 0;
  uint32_t ok = 0;
};

std::mutex ReadRingLock;
std::condition_variable RingChanged;
// The producer's memory of each slot (a writer mapping in the mirrored ring, else the slot's own
// mapping); all null when there is no ring. Guarded; a slot's memory is replaced only while the
// producer holds it.
SharedReadMemory g_slots[kRingSlots];
// Where the consumer reads each slot.
std::byte* g_view[kRingSlots] = {};
RingTrailer g_trailers[kRingSlots];
uint32_t g_ringCount = 0;
uint32_t g_ringWrite = 0;  // the slot the producer fills next or last committed
uint32_t g_ringRead = 0;
bool g_writeHeld = false;
uint32_t g_slotCount = kRingSlots;  // slots of the present ring; all of them in a mirrored one
// Slots a viewer holds after the consumer released them: [first, first + count) modulo the slots.
uint32_t g_keptFirst = 0;
uint32_t g_keptCount = 0;
std::atomic<uint32_t> g_readerFinished{1};
std::atomic<bool> g_mirrorAllowed{true};

// The mirrored region, made once and never unmapped: a viewer may still point into it when a ring
// ends. Its pages are given back when the ring is freed.
int g_mirrorFd = -1;
std::byte* g_mirrorBase = nullptr;
std::atomic<std::byte*> g_mirrorPublished{nullptr};
bool g_ringMirrored = false;  // whether the present ring lives in the mirrored region
bool g_slotMade[kRingSlots] = {};  // whether a mirrored slot has its pages

bool RingAllocated() { return g_slots[0] != nullptr; }

// A slot is mapped on its own, aligned to 2 MiB and marked for huge pages: every block of a scan
// is read into it and then passed over sector by sector, and with 4 KiB pages both the read's copy
// and the pass spend much of their time on page-table walks. Counted in the checked heap's total
// like the block it stands for.
constexpr size_t kHugePageBytes = size_t{2} << 20;

SharedReadMemory NewRingSlotMemory() {
  const size_t mapped = kRingBlockSize + kHugePageBytes;
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    // The checked heap's fatal path reports a machine out of memory.
    return SharedReadMemory(static_cast<std::byte*>(AllocMem(kRingBlockSize, 16)), [](std::byte* p) { FreeMem(p); });
  }
  auto* start = static_cast<std::byte*>(base);
  const auto address = reinterpret_cast<uintptr_t>(base);
  const size_t lead = (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
  if (lead) munmap(start, lead);
  const size_t used = (kRingBlockSize + 4095) / 4096 * 4096;
  if (mapped - lead > used) munmap(start + lead + used, mapped - lead - used);
  madvise(start + lead, used, MADV_HUGEPAGE);  // advice only: small pages work as well
  AddAllocatedBytes(kRingBlockSize + kCheckedOverhead);
  return SharedReadMemory(start + lead, [used](std::byte* p) {
    munmap(p, used);
    SubAllocatedBytes(kRingBlockSize);
  });
}

// Makes the mirrored region once; false when memory files or the mappings are refused.
bool MakeMirror() {
  if (g_mirrorBase) return true;
  if (!g_mirrorAllowed.load()) return false;
  const int fd = memfd_create("unearth-ring", MFD_CLOEXEC);
  if (fd < 0) return false;
  void* area = ftruncate(fd, static_cast<off_t>(kRingBytes)) == 0
                   ? mmap(nullptr, 2 * kRingBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                   : MAP_FAILED;
  if (area != MAP_FAILED) {
    auto* a = static_cast<std::byte*>(area);
    if (mmap(a, kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED &&
        mmap(a + kRingBytes, kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED) {
      g_mirrorFd = fd;
      g_mirrorBase = a;
      g_mirrorPublished.store(a);
      return true;
    }
    munmap(area, 2 * kRingBytes);
  }
  close(fd);
  return false;
}

// The producer's mapping of mirrored slot `index`, aligned to 2 MiB so it maps the slot's huge
// pages whole; null when it cannot be made.
SharedReadMemory NewWriterMapping(uint32_t index) {
  void* area = mmap(nullptr, kRingSlotBytes + kHugePageBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  auto* start = static_cast<std::byte*>(area);
  const auto address = reinterpret_cast<uintptr_t>(area);
  const size_t lead = (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
  if (lead) munmap(start, lead);
  if (kHugePageBytes > lead) munmap(start + lead + kRingSlotBytes, kHugePageBytes - lead);
  void* p = mmap(start + lead, kRingSlotBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, g_mirrorFd,
                 static_cast<off_t>(size_t{index} * kRingSlotBytes));
  if (p == MAP_FAILED) {
    munmap(start + lead, kRingSlotBytes);
    return nullptr;
  }
  return SharedReadMemory(static_cast<std::byte*>(p), [](std::byte* q) { munmap(q, kRingSlotBytes); });
}

// Gives mirrored slot `index` huge pages where the system can make them, and enters them in both
// halves and in the producer's mapping `writer`. The memory file is given huge pages only on
// request: one page of each 2 MiB is made, then the slot is collapsed into huge pages. With small
// pages every block of a scan costs thousands of page-table walks, in the read's copy and in the
// pass over it alike, and faulting them in one at a time costs as much again. Advice only: small
// pages work as well. Done by the producer the first time it fills the slot, while the consumer
// works on the blocks before it.
void MakeMirrorPages(uint32_t index, std::byte* writer) {
  std::byte* first = g_mirrorBase + size_t{index} * kRingSlotBytes;
  for (size_t at = 0; at < kRingSlotBytes; at += kHugePageBytes) first[at] = std::byte{0};
  madvise(first, kRingSlotBytes, MADV_COLLAPSE);
  madvise(first, kRingSlotBytes, MADV_POPULATE_WRITE);
  madvise(first + kRingBytes, kRingSlotBytes, MADV_POPULATE_WRITE);
  madvise(writer, kRingSlotBytes, MADV_POPULATE_WRITE);
}

// Gives the mirrored region's pages back (they read as zeros afterwards).
void DropMirrorPages(size_t offset, size_t bytes) {
  if (g_mirrorFd >= 0) fallocate(g_mirrorFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(bytes));
}

// Whether the producer may fill slot `index`: not while a viewer keeps it.
bool SlotKept(uint32_t index) { return (index + kRingSlots - g_keptFirst) % kRingSlots < g_keptCount; }

// Empties the ring and hands its slots to the caller, who drops them outside the lock.
void TakeRingSlots(SharedReadMemory (&out)[kRingSlots]) {
  for (uint32_t i = 0; i < kRingSlots; ++i) {
    out[i] = std::move(g_slots[i]);
    g_view[i] = nullptr;
    g_slotMade[i] = false;
    g_trailers[i] = RingTrailer{};
  }
  g_ringCount = g_ringWrite = g_ringRead = 0;
  g_keptFirst = g_keptCount = 0;
  g_writeHeld = false;
  if (g_ringMirrored) {
    DropMirrorPages(0, kRingBytes);
    SubAllocatedBytes(kRingBytes);
    g_ringMirrored = false;
  }
}
}  // namespace

void AllowRingMirrorForTest(bool allow) { g_mirrorAllowed.store(allow); }

bool IsReadRingMirrored() {
  std::lock_guard lock(ReadRingLock);
  return g_ringMirrored;
}

void AllocReadRing(uint32_t slots) {
  slots = std::clamp<uint32_t>(slots, 2, kRingSlots);
  {
    SharedReadMemory old[kRingSlots];
    std::lock_guard lock(ReadRingLock);
    TakeRingSlots(old);
  }
  SharedReadMemory fresh[kRingSlots];
  std::lock_guard lock(ReadRingLock);
  bool mirrored = slots == kRingSlots && g_mirrorAllowed.load() && MakeMirror();
  for (uint32_t i = 0; mirrored && i < kRingSlots; ++i) {
    fresh[i] = NewWriterMapping(i);
    mirrored = fresh[i] != nullptr;
  }
  for (uint32_t i = 0; i < slots; ++i) {
    if (!mirrored) fresh[i] = NewRingSlotMemory();
    g_view[i] = mirrored ? g_mirrorBase + size_t{i} * kRingSlotBytes : fresh[i].get();
    g_slots[i] = std::move(fresh[i]);
  }
  if (mirrored) AddAllocatedBytes(kRingBytes + kCheckedOverhead);  // counted like one checked block
  g_ringMirrored = mirrored;
  g_slotCount = slots;
  g_ringCount = g_ringWrite = g_ringRead = 0;
  g_readerFinished.store(0);
}

SharedReadMemory RingWriteSlotMemory() {
  std::lock_guard lock(ReadRingLock);
  if (!RingAllocated() || !g_writeHeld) return nullptr;
  return g_slots[g_ringWrite];
}

std::byte* RenewRingWriteSlot() {
  SharedReadMemory fresh = g_ringMirrored ? nullptr : NewRingSlotMemory();
  std::lock_guard lock(ReadRingLock);
  if (!RingAllocated() || !g_writeHeld) return nullptr;
  const uint32_t w = g_ringWrite;
  if (g_ringMirrored) {
    // Private memory takes the place of the writer mapping the stalled read still holds (it is
    // unmapped when that read lets go of it), then the slot's pages are replaced by fresh zeros.
    std::byte* held = g_slots[w].get();
    if (mmap(held, kRingSlotBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
      // The read could still reach the memory file: the ring is given up, so the reader stops,
      // and the memory file with it, so no later ring is made in it. Its region stays mapped for
      // a tail buffer that may still view it.
      SharedReadMemory gone[kRingSlots];
      TakeRingSlots(gone);
      close(g_mirrorFd);
      g_mirrorFd = -1;
      g_mirrorBase = nullptr;
      g_mirrorPublished.store(nullptr);
      return nullptr;
    }
    DropMirrorPages(size_t{w} * kRingSlotBytes, kRingSlotBytes);
    fresh = NewWriterMapping(w);
    if (!fresh) {
      SharedReadMemory gone[kRingSlots];
      TakeRingSlots(gone);
      return nullptr;
    }
    MakeMirrorPages(w, fresh.get());
  } else {
    g_view[w] = fresh.get();
  }
  g_slots[w].swap(fresh);
  return g_slots[w].get();  // the old memory is dropped with `fresh` after the lock
}

std::byte* AcquireRingWriteSlot(const std::atomic<uint32_t>& scanState) {
  std::unique_lock lock(ReadRingLock);
  for (;;) {
    if (!RingAllocated() || scanState.load() == 2) return nullptr;
    const uint32_t next = (g_ringRead + g_ringCount) % g_slotCount;
    if (g_ringCount < g_slotCount && !g_writeHeld && !SlotKept(next)) {
      g_writeHeld = true;
      g_ringWrite = next;
      g_trailers[next] = RingTrailer{};
      std::byte* slot = g_slots[next].get();
      if (g_ringMirrored && !g_slotMade[next]) {
        // Nobody else touches a held slot, nor the ring's setup while the producer works.
        g_slotMade[next] = true;
        lock.unlock();
        MakeMirrorPages(next, slot);
      }
      return slot;
    }
    // A state change that bypasses WakeReadRing is still seen within this bound.
    RingChanged.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void SetRingWriteTrailer(uint64_t firstSector, bool ok) {
  std::lock_guard lock(ReadRingLock);
  if (!RingAllocated() || !g_writeHeld) return;
  g_trailers[g_ringWrite] = RingTrailer{firstSector, ok ? 1u : 0u};
}

bool ReadRingTrailer(const std::byte* slot, uint64_t& firstSector, bool& ok) {
  std::lock_guard lock(ReadRingLock);
  for (uint32_t i = 0; i < kRingSlots; ++i) {
    if (slot && g_view[i] == slot) {
      firstSector = g_trailers[i].firstSector;
      ok = g_trailers[i].ok == 1;
      return true;
    }
  }
  firstSector = 0;
  ok = false;
  return false;
}

bool RingViewSlot(const void* data, uint32_t& index) {
  const std::byte* base = g_mirrorPublished.load();
  const auto* p = static_cast<const std::byte*>(data);
  if (!base || p < base || p >= base + kRingBytes) return false;
  const size_t offset = static_cast<size_t>(p - base);
  if (offset % kRingSlotBytes != 0) return false;
  index = static_cast<uint32_t>(offset / kRingSlotBytes);
  return true;
}

const uint8_t* RingViewData(uint32_t index) {
  const std::byte* base = g_mirrorPublished.load();
  return base ? reinterpret_cast<const uint8_t*>(base + size_t{index % kRingSlots} * kRingSlotBytes) : nullptr;
}

void KeepRingSlots(uint32_t first, uint32_t count) {
  {
    std::lock_guard lock(ReadRingLock);
    g_keptFirst = first % kRingSlots;
    g_keptCount = std::min(count, kMaxKeptSlots);
  }
  RingChanged.notify_all();
}

void CommitRingWriteSlot() {
  {
    std::lock_guard lock(ReadRingLock);
    if (!g_writeHeld) return;
    g_writeHeld = false;
    ++g_ringCount;
  }
  RingChanged.notify_all();
}

const std::byte* AcquireRingReadSlot() {
  std::lock_guard lock(ReadRingLock);
  if (!RingAllocated() || g_ringCount == 0) return nullptr;
  return g_view[g_ringRead];
}

void ReleaseRingReadSlot() {
  {
    std::lock_guard lock(ReadRingLock);
    if (g_ringCount == 0) return;
    --g_ringCount;
    g_ringRead = (g_ringRead + 1) % g_slotCount;
  }
  RingChanged.notify_all();
}

void WaitReadRingChange(uint32_t maxMs) {
  std::unique_lock lock(ReadRingLock);
  if (g_ringCount != 0) return;
  RingChanged.wait_for(lock, std::chrono::milliseconds(maxMs));
}

void WaitReadRingSignal(uint32_t maxMs) {
  std::unique_lock lock(ReadRingLock);
  RingChanged.wait_for(lock, std::chrono::milliseconds(maxMs));
}

void WakeReadRing() {
  { std::lock_guard lock(ReadRingLock); }
  RingChanged.notify_all();
}

void SetReaderFinished() {
  {
    std::lock_guard lock(ReadRingLock);
    g_readerFinished.store(1);
  }
  RingChanged.notify_all();
}
bool IsReaderFinished() { return g_readerFinished.load() == 1; }

uint32_t ReadRingCount() {
  std::lock_guard lock(ReadRingLock);
  return g_ringCount;
}

void FreeReadRing() {
  SharedReadMemory old[kRingSlots];
  {
    std::unique_lock lock(ReadRingLock);
    RingChanged.wait(lock, [] { return g_readerFinished.load() == 1; });
    TakeRingSlots(old);
  }
  RingChanged.notify_all();
}

// ---- sector fill map ----

namespace {
uint8_t* g_fillMap = nullptr;  // checked-heap block, one byte per sector
uint32_t g_fillSize = 0;
uint64_t g_fillBase = 0;
}  // namespace

void FreeSectorFillMap() {
  FreeMem(g_fillMap);
  g_fillMap = nullptr;
  g_fillSize = 0;
}

void InitSectorFillMapFor(uint64_t startSector, uint64_t count) {
  FreeSectorFillMap();
  if (count >= 0x100000 && count < 85983232) {
    g_fillMap = static_cast<uint8_t*>(AllocMem(static_cast<uint32_t>(count), 31));
    g_fillSize = static_cast<uint32_t>(count);
    g_fillBase = startSector;
  }
}

uint8_t SectorFillValue(const void* sector) {
  // The last 16-bit word in use, found from the end 64 bytes at a time (the eight words of a group
  // are or-ed together, which the compiler does in vector registers), then the word and its last
  // 16-bit unit by the highest set bit: most sectors of a disk are either full, which ends the
  // search in the last group, or empty, which is read once without a branch per word.
  const auto* bytes = static_cast<const uint8_t*>(sector);
  for (int group = 7; group >= 0; --group) {
    uint64_t words[8];
    std::memcpy(words, bytes + group * 64, sizeof words);
    uint64_t any = 0;
    for (const uint64_t w : words) any |= w;
    if (any == 0) continue;
    for (int k = 7; k >= 0; --k) {
      const uint64_t word = le64toh(words[k]);
      if (word == 0) continue;
      const int unit = (63 - __builtin_clzll(word)) / 16;
      const int index = (group * 8 + k) * 4 + unit;
      return static_cast<uint8_t>(index == 255 ? 255 : index + 1);
    }
  }
  return 0;
}

bool SectorFillMapHolds(uint64_t lba) { return g_fillMap && lba >= g_fillBase && lba - g_fillBase < g_fillSize; }

void StoreSectorFill(uint64_t lba, uint8_t value) {
  if (SectorFillMapHolds(lba)) g_fillMap[lba - g_fillBase] = value;
}

uint8_t MarkSectorFill(uint64_t lba, const void* sector) {
  if (!SectorFillMapHolds(lba)) return 0;
  uint8_t value = SectorFillValue(sector);
  g_fillMap[lba - g_fillBase] = value;
  return value;
}

namespace {
// Looks up the fill value of the sector holding a file's last byte; false when not covered.
bool LastSectorFill(uint64_t startSector, uint64_t sizeBytes, uint8_t& stored, uint8_t& expected) {
  if (!g_fillMap || sizeBytes == 0) return false;
  uint64_t last = startSector + sizeBytes / kSectorSize;
  if (sizeBytes % kSectorSize == 0) --last;
  if (last < g_fillBase || last - g_fillBase >= g_fillSize) return false;
  stored = g_fillMap[last - g_fillBase];
  const uint64_t tail = sizeBytes % kSectorSize;
  expected = tail == 0 ? 255 : static_cast<uint8_t>(std::min<uint64_t>((tail + 1) / 2, 255));
  return true;
}
}  // namespace

bool SectorFillMatchesEnd(uint64_t startSector, uint64_t sizeBytes) {
  uint8_t stored, expected;
  if (!LastSectorFill(startSector, sizeBytes, stored, expected)) return false;
  return stored == expected;
}

bool SectorFillAllowsEnd(uint64_t startSector, uint64_t sizeBytes) {
  uint8_t stored, expected;
  if (!LastSectorFill(startSector, sizeBytes, stored, expected)) return true;
  return stored <= expected;
}

// ---- opening a found volume's device ----

#include "FoundFiles/VolumeRecord.h"

bool OpenVolumeDevice(const VolumeRecord& record, DiskHandle& out) {
  out.fd = -1;
  // A record without sectors has no last LBA; opening it would let the range check wrap.
  if (record.sectorCount == 0) {
    LastReadError.store(EINVAL);
    return false;
  }
  int fd = open(Utf16ToUtf8(record.devicePath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LastReadError.store(static_cast<uint32_t>(errno));
    return false;
  }
  out.fd = fd;
  out.name = record.name;
  out.path = record.devicePath;
  out.imageSize = 0;
  // Rebuilt volumes of unknown size may be read up to sector 2^48 wherever they start.
  out.lastLba = record.sectorCount == kUnknownSectorCount
                    ? kUnknownSectorCount
                    : record.startSector + record.sectorCount - 1;
  // A volume that runs past the end of its device (an image cut short) ends where the device does:
  // what lies beyond is missing, not unreadable.
  const uint64_t deviceBytes = GetDeviceSize(out);
  if (deviceBytes >= kSectorSize) out.lastLba = std::min(out.lastLba, deviceBytes / kSectorSize - 1);
  return true;
}
