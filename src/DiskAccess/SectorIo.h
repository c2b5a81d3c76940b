// The one read path of the system: every read of a disk, a volume or an image file goes through
// ReadSectors, one request at a time, in pieces of 2048 sectors (256 on small removable media),
// each with an 8-second limit. Sectors are 512 bytes and numbered absolutely on the opened device.
//
// Also here: the ring that carries 8 MiB blocks from a deep scan's reader thread to its handler
// threads, and the per-sector fill map of the scan device.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kPieceSectors = 2048;
constexpr uint32_t kSmallPieceSectors = 256;
constexpr uint32_t kBlockSectors = 16384;
constexpr uint32_t kPieceWaitMs = 8000;
// Rebuilt volumes whose size is unknown carry this sector count.
constexpr uint64_t kUnknownSectorCount = uint64_t{1} << 48;

// An open device or image file. A DiskHandle is a plain value: copies share the descriptor and
// never close it. Whoever opened it closes it with CloseDiskHandle (OwnedDiskHandle does that on
// destruction). fd -1 means not open (a failed open or a closed handle).
struct DiskHandle {
  int fd = -1;
  std::u16string name;
  std::u16string path;
  uint64_t lastLba = 0;
  uint64_t imageSize = 0;

  bool IsOpen() const { return fd >= 0; }
};

// The owner of an opened DiskHandle; hands out non-owning copies with Get().
class OwnedDiskHandle {
 public:
  OwnedDiskHandle() = default;
  explicit OwnedDiskHandle(DiskHandle handle) : handle_(std::move(handle)) {}
  OwnedDiskHandle(const OwnedDiskHandle&) = delete;
  OwnedDiskHandle& operator=(const OwnedDiskHandle&) = delete;
  OwnedDiskHandle& operator=(OwnedDiskHandle&& other) noexcept;
  ~OwnedDiskHandle();

  const DiskHandle& Get() const { return handle_; }
  DiskHandle& Get() { return handle_; }

 private:
  DiskHandle handle_;
};

struct VolumeRecord;

// Reads count sectors from lba into buffer (at least count x 512 bytes). What is not read (the
// sectors of a failed piece and those after it, sectors past the end) is zeroed; what is read is
// written once. A request past the last LBA is cut to end there; a request that starts past it
// fails. Returns true when every piece was read.
bool ReadSectors(const DiskHandle& handle, void* buffer, uint64_t lba, uint32_t count);
// Memory that reads in place land in. A read holds a reference to it while it runs, so memory given
// up after a stalled read is freed only once that read has returned.
using SharedReadMemory = std::shared_ptr<std::byte[]>;
// ReadSectors straight into memory (at least count x 512 bytes), without a copy. When a piece
// stalls past its wait (`stalled`), the stalled read keeps the memory and may still write into it:
// the caller must then neither use nor reuse that memory.
bool ReadSectorsInPlace(const DiskHandle& handle, const SharedReadMemory& memory, uint64_t lba, uint32_t count,
                        bool& stalled);

// Opens a found volume's device read-only; the handle limits reads at the record's end, or at the
// device's end when that comes first.
bool OpenVolumeDevice(const VolumeRecord& record, DiskHandle& out);
// Opens an image file or a device node read-only. What CheckScanSource refuses is refused, with
// its error in LastReadError (and errno).
bool OpenImageFile(const std::u16string& path, DiskHandle& out);
// Whether a path (or an open descriptor) can be read as a disk or an image, before anything is
// sized from it: 0 and its size in bytes when it can; else EISDIR for a folder, ENODEV for
// anything else that is neither a regular file nor a block device (a character device, a pipe, a
// socket), ENODATA for an empty file or disk (a card reader without a card), EINVAL for a file
// shorter than one sector, or the error of the open itself.
uint32_t CheckScanSource(const std::u16string& path, uint64_t& bytes);
uint32_t CheckScanSource(int fd, uint64_t& bytes);
void CloseDiskHandle(DiskHandle& handle);

// Size of what the handle opened, in bytes: a block device's own size, a regular file's length;
// 0 for anything else and when unknown (never an end position found by seeking).
uint64_t GetDeviceSize(const DiskHandle& handle);
// The logical sector size the system gives a block device (BLKSSZGET); 0 for an image file or
// when it cannot be asked. Only partition tables count in it: every LBA here stays 512 bytes.
uint32_t GetLogicalSectorBytes(const DiskHandle& handle);
// Free bytes of the file system holding path (the recovery target): false when the file system
// could not be asked; a full one answers true with 0.
bool QueryDriveFreeBytes(const std::u16string& path, uint64_t& freeBytes);

// Read state shared by every reader of the process.
extern std::atomic<uint32_t> SmallReadMode;
extern std::atomic<uint32_t> LastReadError;
extern std::atomic<uint32_t> BlockReadCount;
extern std::atomic<uint32_t> BlockReadFailures;
extern std::atomic<uint32_t> OtherReadCount;
extern std::atomic<uint32_t> OtherReadFailures;

// ---- Reading around unreadable sectors ----
//
// A read that fails loses everything from its failing piece on. Salvaging re-reads such a range
// the way data-rescue tools do, so that only the sectors that really fail are lost: it halves the
// failed pieces (breadth first) down to kTrimSectors, joins the failed pieces that touch, reads
// each joined piece one sector at a time from both ends inwards until a sector fails (trimming),
// and then reads the sectors between the two failures one at a time (scraping). A dying disk can
// take seconds to fail each read: the failed reads are bounded, so a block costs at most that
// many, and a block that keeps failing is given up early.

struct SectorRun {
  uint64_t first = 0;
  uint64_t count = 0;
  bool operator==(const SectorRun&) const = default;
};

struct SalvageBudget {
  uint32_t failedReads;  // failed reads allowed in all
  uint32_t failedRun;    // failed reads in a row that give the rest up (0: no such bound)
};
constexpr uint32_t kTrimSectors = 256;
// After a failed block read: enough to find a handful of bad spots or the edges of a bad area
// exactly, and a block that yields nothing costs 16 failed reads.
constexpr SalvageBudget kSalvageFirstPass{64, 16};
// The second pass over what the first left unread (the scan's option 7), one sector at a time.
constexpr SalvageBudget kSalvageSecondPass{256, 64};

struct SalvageOutcome {
  std::vector<SectorRun> unread;  // ascending, touching ranges joined; zeros in the buffer
  uint32_t reads = 0;
  uint32_t failedReads = 0;
  bool interrupted = false;  // giveUp answered true: the unread sectors were not all tried
  uint64_t UnreadSectors() const;
};

// Re-reads [lba, lba + count) into buffer (count x 512 bytes) after a read of it failed, within
// `budget`. giveUp is asked before every read (a stop, a device that went away).
SalvageOutcome SalvageSectors(const DiskHandle& handle, uint8_t* buffer, uint64_t lba, uint32_t count,
                              SalvageBudget budget, const std::function<bool()>& giveUp);
// A second pass: every sector the outcome left unread is read once more, one at a time; what it
// reads leaves the outcome's list. buffer and lba are those of the first pass.
void RetryUnreadSectors(const DiskHandle& handle, uint8_t* buffer, uint64_t lba, SalvageOutcome& outcome,
                        SalvageBudget budget, const std::function<bool()>& giveUp);
// Reads [lba, lba + count) and salvages it with the first pass when the read fails; true when
// every sector was read.
bool ReadSectorsSalvaging(const DiskHandle& handle, uint8_t* buffer, uint64_t lba, uint32_t count);

// Test hook: replaces the system read of one piece (pread). Null restores it.
using PieceReader = ssize_t (*)(int fd, void* buffer, size_t bytes, uint64_t offset);
void SetPieceReaderForTest(PieceReader reader);
// The wait for one piece in milliseconds, which the engine's start-up installs (kPieceWaitMs; until
// then, and with 0, that one holds). Returns the wait installed before.
uint32_t SetPieceWait(uint32_t milliseconds);

// A ring slot holds 16,384 sectors of data; its trailer (the first LBA and the read-ok word) is
// kept beside it.
constexpr uint32_t kRingBlockDataBytes = kBlockSectors * kSectorSize;  // 8,388,608
constexpr uint32_t kRingBlockSize = 0x800200;                          // 8,389,120
// Twelve slots: a carving tail buffer may keep up to eight of them, which leaves four to read
// ahead into.
constexpr uint32_t kRingSlots = 12;

// A copy that only passes each block on (the disk image) needs a few slots to keep the reads and
// the writes going side by side, and nothing views them.
constexpr uint32_t kCopyRingSlots = 4;

// `slots` (2 to kRingSlots): fewer than kRingSlots gives slots of their own, never mirrored.
void AllocReadRing(uint32_t slots = kRingSlots);
// Whether the present ring's slots lie in one region mapped twice back to back, so consecutive
// slots (the ring's end included) read as one span.
bool IsReadRingMirrored();
// Test hook: with false, AllocReadRing makes slots of their own, as on a system without memory
// files.
void AllowRingMirrorForTest(bool allow);
// The producer's slot, filled in place: waits while the ring is full; null when *scanState becomes
// 2 (stop) or the ring is gone. Commit hands it to the consumer.
std::byte* AcquireRingWriteSlot(const std::atomic<uint32_t>& scanState);
// The memory of the producer's held slot, for ReadSectorsInPlace; null when no slot is held.
SharedReadMemory RingWriteSlotMemory();
// Gives the held slot fresh zeroed memory and returns it (null when no slot is held): the old
// memory stays with a stalled read until that read returns.
std::byte* RenewRingWriteSlot();
void CommitRingWriteSlot();
// The trailer of the held write slot: its first sector and whether it was read without error.
void SetRingWriteTrailer(uint64_t firstSector, bool ok);
// The trailer of the block a consumer slot holds; false (0, not ok) for a pointer that is no slot.
bool ReadRingTrailer(const std::byte* slot, uint64_t& firstSector, bool& ok);
// Views of a mirrored ring. RingViewSlot gives the slot index of a consumer pointer into it (false
// for any other memory); RingViewData the start of slot `index`, from which up to 2 x kRingSlots slots read
// on as one span.
bool RingViewSlot(const void* data, uint32_t& index);
const uint8_t* RingViewData(uint32_t index);
// A viewer keeps the `count` slots from `first` on (at most 8; 0 lets them go): the producer
// does not fill them again until they are let go.
void KeepRingSlots(uint32_t first, uint32_t count);
// The consumer's slot: the oldest committed block, read in place until ReleaseRingReadSlot; null
// when the ring is empty. Never waits.
const std::byte* AcquireRingReadSlot();
void ReleaseRingReadSlot();
// Waits until the ring changes, WakeReadRing is called or maxMs pass; returns at once when a
// block is waiting.
void WaitReadRingChange(uint32_t maxMs);
// Waits until the ring changes, WakeReadRing is called or maxMs pass, whatever the ring holds (a
// paused reader's wait).
void WaitReadRingSignal(uint32_t maxMs);
// Wakes every thread waiting on the ring (a scan-state change they must see at once).
void WakeReadRing();
// Marks the producer finished.
void SetReaderFinished();
bool IsReaderFinished();
// Waits until the producer finished, then frees the ring.
void FreeReadRing();
uint32_t ReadRingCount();

// Fill map of the scan device: one byte per sector telling how far the sector holds data.
void InitSectorFillMapFor(uint64_t startSector, uint64_t sectorCount);
void FreeSectorFillMap();
uint8_t SectorFillValue(const void* sector);
uint8_t MarkSectorFill(uint64_t lba, const void* sector);
// Whether the map has a byte for the sector; that byte set to a value SectorFillValue gave before.
bool SectorFillMapHolds(uint64_t lba);
void StoreSectorFill(uint64_t lba, uint8_t value);
bool SectorFillMatchesEnd(uint64_t startSector, uint64_t sizeBytes);
bool SectorFillAllowsEnd(uint64_t startSector, uint64_t sizeBytes);
