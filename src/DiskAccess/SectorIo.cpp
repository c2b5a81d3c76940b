#include "DiskAccess/SectorIo.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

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
std::atomic<uint32_t> g_pieceWaitMs{kPieceWaitMs};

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
// are read straight into it, by this thread and a helper side by side (the kernel's copy out of the
// page cache is bound by one processor, and a cached image reads almost twice as fast with two),
// and each thread holds a reference to the memory while it reads. An abandoned thread keeps that
// reference, so its late read lands in memory that is freed only once it returns; the caller
// replaces the memory it gave up.
class PieceWorker {
 public:
  struct Piece {
    uint64_t offset;
    uint32_t bytes;
  };

  PieceWorker() : state_(std::make_shared<State>()) {
    std::thread([state = state_] { Run(state, false); }).detach();
    std::thread([state = state_] { Run(state, true); }).detach();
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
    const auto wait = std::chrono::milliseconds(g_pieceWaitMs.load());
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
      state_->helperWork.notify_one();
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
    const auto wait = std::chrono::milliseconds(g_pieceWaitMs.load());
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
    std::condition_variable helperWork;  // the helper waits here for a piece to read in place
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

  // The thread's loop; the helper reads only in place.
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
void SetPieceWaitForTest(uint32_t milliseconds) {
  g_pieceWaitMs.store(milliseconds ? milliseconds : kPieceWaitMs);
}

OwnedDiskHandle::OwnedDiskHandle(OwnedDiskHandle&& other) noexcept
    : handle_(std::move(other.handle_)) {
  other.handle_.fd = -1;
}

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

bool ReadAtOffset(const DiskHandle& handle, void* buffer, uint32_t bytes, uint64_t offset) {
  std::lock_guard lock(DiskReadLock);
  size_t bytesRead = 0;
  bool stalled = false;
  return ReadPieces(handle, {{offset, bytes}}, static_cast<std::byte*>(buffer), nullptr, bytesRead, stalled);
}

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

uint64_t GetSizeOfFile(const DiskHandle& handle) {
  struct stat st {};
  if (handle.fd < 0 || fstat(handle.fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t GetSizeBySeek(const DiskHandle& handle) {
  if (handle.fd < 0) return 0;
  off_t end = lseek(handle.fd, 0, SEEK_END);
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}

uint64_t GetDeviceSize(const DiskHandle& handle) {
  if (handle.fd < 0) return 0;
  struct stat st {};
  if (fstat(handle.fd, &st) == 0 && S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(handle.fd, BLKGETSIZE64, &bytes) == 0) return bytes;
  }
  if (uint64_t size = GetSizeOfFile(handle)) return size;
  return GetSizeBySeek(handle);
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

uint64_t GetDriveFreeBytes(const std::u16string& path) {
  uint64_t freeBytes = 0;
  QueryDriveFreeBytes(path, freeBytes);
  return freeBytes;
}

bool OpenImageFile(const std::u16string& path, DiskHandle& out) {
  out.fd = -1;
  int fd = open(Utf16ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LastReadError.store(static_cast<uint32_t>(errno));
    return false;
  }
  DiskHandle handle;
  handle.fd = fd;
  handle.name = path;
  handle.path = path;
  handle.imageSize = GetDeviceSize(handle);
  // An image shorter than one sector has no last sector to read; refuse it instead of letting the
  // last LBA wrap to 2^64 - 1 and disable every range check.
  if (handle.imageSize < kSectorSize) {
    close(fd);
    LastReadError.store(EINVAL);
    return false;
  }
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
// (read + count) % 8 in place and commits it, the consumer handles the slot at the read index in
// place and releases it. Either side waits on RingChanged, which every change of the ring, every
// scan-state change made through WakeReadRing and the producer's end notify.

namespace {
std::mutex ReadRingLock;
std::condition_variable RingChanged;
// The slots, each a checked-heap block of kRingBlockSize bytes; all null when there is no ring.
// Guarded; a slot's memory is replaced only while the producer holds it.
SharedReadMemory g_slots[kRingSlots];
uint32_t g_ringCount = 0;
uint32_t g_ringWrite = 0;  // the slot the producer fills next or last committed
uint32_t g_ringRead = 0;
bool g_writeHeld = false;
std::atomic<uint32_t> g_readerFinished{1};

bool RingAllocated() { return g_slots[0] != nullptr; }
std::byte* SlotAt(uint32_t index) { return g_slots[index].get(); }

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

// Empties the ring and hands its slots to the caller, who drops them outside the lock.
void TakeRingSlots(SharedReadMemory (&out)[kRingSlots]) {
  for (uint32_t i = 0; i < kRingSlots; ++i) out[i] = std::move(g_slots[i]);
  g_ringCount = g_ringWrite = g_ringRead = 0;
  g_writeHeld = false;
}
}  // namespace

void AllocReadRing() {
  {
    SharedReadMemory old[kRingSlots];
    std::lock_guard lock(ReadRingLock);
    TakeRingSlots(old);
  }
  SharedReadMemory fresh[kRingSlots];
  for (SharedReadMemory& slot : fresh) slot = NewRingSlotMemory();
  std::lock_guard lock(ReadRingLock);
  for (uint32_t i = 0; i < kRingSlots; ++i) g_slots[i] = std::move(fresh[i]);
  g_ringCount = g_ringWrite = g_ringRead = 0;
  g_readerFinished.store(0);
}

SharedReadMemory RingWriteSlotMemory() {
  std::lock_guard lock(ReadRingLock);
  if (!RingAllocated() || !g_writeHeld) return nullptr;
  return g_slots[g_ringWrite];
}

std::byte* RenewRingWriteSlot() {
  SharedReadMemory fresh = NewRingSlotMemory();
  std::lock_guard lock(ReadRingLock);
  if (!RingAllocated() || !g_writeHeld) return nullptr;
  g_slots[g_ringWrite].swap(fresh);
  return g_slots[g_ringWrite].get();  // the old memory is dropped with `fresh` after the lock
}

std::byte* AcquireRingWriteSlot(const std::atomic<uint32_t>& scanState) {
  std::unique_lock lock(ReadRingLock);
  for (;;) {
    if (!RingAllocated() || scanState.load() == 2) return nullptr;
    if (g_ringCount < kRingSlots && !g_writeHeld) {
      g_writeHeld = true;
      g_ringWrite = (g_ringRead + g_ringCount) % kRingSlots;
      return SlotAt(g_ringWrite);
    }
    // A state change that bypasses WakeReadRing is still seen within this bound.
    RingChanged.wait_for(lock, std::chrono::milliseconds(100));
  }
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

void AbandonRingWriteSlot() {
  std::lock_guard lock(ReadRingLock);
  g_writeHeld = false;
}

const std::byte* AcquireRingReadSlot() {
  std::lock_guard lock(ReadRingLock);
  if (!RingAllocated() || g_ringCount == 0) return nullptr;
  return SlotAt(g_ringRead);
}

void ReleaseRingReadSlot() {
  {
    std::lock_guard lock(ReadRingLock);
    if (g_ringCount == 0) return;
    --g_ringCount;
    g_ringRead = (g_ringRead + 1) % kRingSlots;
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

bool PutReadBlock(const void* block, const std::atomic<uint32_t>& scanState) {
  std::byte* slot = AcquireRingWriteSlot(scanState);
  if (!slot) return false;
  std::memcpy(slot, block, kRingBlockSize);
  CommitRingWriteSlot();
  return true;
}

bool TakeReadBlock(void** block) {
  if (!block) return false;
  const std::byte* slot = AcquireRingReadSlot();
  if (!slot) return false;
  // MemCopyChecked reports a target that is not a checked block (16) or is too short (18).
  MemCopyChecked(*block, slot, kRingBlockSize, 62);
  ReleaseRingReadSlot();
  return true;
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
  // The last 16-bit word in use, found eight bytes at a time from the end: most sectors of a disk
  // are either full or empty, and both end the search at once.
  const auto* bytes = static_cast<const uint8_t*>(sector);
  for (int block = 63; block >= 0; --block) {
    uint64_t word;
    std::memcpy(&word, bytes + block * 8, sizeof word);
    if (word == 0) continue;
    for (int k = 3; k >= 0; --k) {
      const int index = block * 4 + k;
      if (bytes[index * 2] != 0 || bytes[index * 2 + 1] != 0) {
        return static_cast<uint8_t>(index == 255 ? 255 : index + 1);
      }
    }
  }
  return 0;
}

uint8_t MarkSectorFill(uint64_t lba, const void* sector) {
  if (!g_fillMap || lba < g_fillBase || lba - g_fillBase >= g_fillSize) return 0;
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
  return true;
}
