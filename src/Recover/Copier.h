// Moving the bytes of one found file off the scanned device: into a new target file (recovery and
// quick open) or into a checked-heap block (previews, thumbnails and the readers of the storage
// layer). Every device read goes through ReadSectors on a read-only handle of the scanned device.
//
// Files written here are created with O_EXCL (an existing file is never truncated or followed
// through a link), every write and the close are checked, and a target on the device being
// recovered from is refused. A recovered file is written under a name that marks it unfinished
// ("<name>.unearth-part", beside its real name) and takes its real name and its times only once its
// last byte is written and flushed: a copy that was stopped, killed or cut short by a full disk
// never passes for the whole file. A small copy of a batch is written to an unnamed file instead,
// linked under its real name once its batch is flushed (kUnnamedCopyMaxBytes).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Base/Progress.h"
#include "Base/TimeStamp.h"
#include "DiskAccess/BlockDevices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/FileTypeIds.h"
#include "FoundFiles/VolumeRecord.h"
#include "Recover/TargetLayers.h"
#include "Recover/TargetPlace.h"
#include "Recover/UnfinishedCopies.h"

struct FoundFileStore;
class ContentCheck;

// Copy modes of a recovery job.
constexpr uint32_t kCopyModeEmptyOnFailure = 0;  // a failed read or a stop leaves an empty target
constexpr uint32_t kCopyModeKeepPartial = 1;     // a failed read or a stop keeps what was written
constexpr uint32_t kCopyModeZeroFill = 2;        // unreadable pieces are written as zeros; only a stop ends
// Memory reads above this many bytes are refused.
constexpr uint64_t kMaxFoundFileRead = 0x4000000;
// Sectors per device read and per progress post (4 MiB).
constexpr uint32_t kCopyPieceSectors = 8192;
// Name candidates tried on a clash: "name (1).ext" to "name (1023).ext".
constexpr uint32_t kMaxNameCandidates = 1023;
// The ending of a file whose copy has not ended (the whole name is "<real name>.unearth-part").
inline constexpr std::u16string_view kUnfinishedSuffix = u".unearth-part";

// Why a copy failed (CopyOutcome), for the job's report and the trace.
enum class CopyFailure : uint32_t {
  kNone = 0,
  kNotAFile,          // the item is absent or a folder
  kOnScannedDevice,   // the target lies on the device being recovered from
  kTargetNotCreated,  // the target file could not be created
  kTargetWrite,       // writing, flushing or closing the target failed
  kNoRoom,            // the target's file system is full (no space, no inodes, quota)
  kTooLarge,          // the target's file system does not take files this large (FAT32: 4 GiB)
  kNotNamed,          // the whole copy could not be given its real name (it keeps its unfinished one)
  kFolderNotMade,     // the file's folder could not be made in the target
  kTargetGone,        // the target folder went away (removed or unmounted) during the recovery
  kNoData,            // where the file's data lies is unknown
  kEncrypted,         // the data is stored encrypted (or compressed in a way not decoded)
  kUnreadable,        // a piece of the data could not be read from the device
  kPastDeviceEnd,     // a piece of the data lies past the end of the device or image
  kDamagedCompression,// a compressed unit does not decode
  kStopped,           // the job was stopped
};
// A short English description of the failure for traces and tools ("" for kNone).
const char* CopyFailureText(CopyFailure failure);

// What a copy did besides its result.
struct CopyOutcome {
  CopyFailure failure = CopyFailure::kNone;
  // Copy mode 2: pieces that could not be read (or decoded) and were written as zeros, and their
  // bytes. A mode-2 copy with such pieces still succeeds; they are reported here and traced.
  uint32_t unreadablePieces = 0;
  uint64_t unreadableBytes = 0;
  // The path the file was written under (after name-clash numbering); empty when none was made
  // or what was made was removed again. A failed copy whose bytes were kept has its unfinished
  // name here, and `incomplete` set.
  std::u16string targetPath;
  bool incomplete = false;
  // The errno of a failed create, write or rename of the target (0 when none).
  int targetError = 0;
  // A whole copy: whether its bytes may not be the file's own (HasUnsureBytes), after its own
  // checksums had their say (ContentCheck).
  bool unsure = false;
  // The check the copied bytes pass through, while a copy runs (null when none).
  ContentCheck* check = nullptr;
};

// What a recovery job keeps from one file to the next (one per job, not shared between threads):
// - the read buffer, grown to what a file needs (at most one piece of kCopyPieceSectors sectors,
//   plus what a compressed unit needs) and never cleared, since every read overwrites what it uses;
// - the open device of the files' volume, opened once and kept until the volume's device changes
//   or the job ends (opening it per file cost a system call pair per file);
// - the last decision on whether a target folder lies on the scanned device.
class OpenFolder;

// Sets the disk to writing what the copies of a batch wrote while copying goes on: once
// kWriteAheadBytes were written since the last start, one syncfs of the target's file system runs
// on a thread of its own. Its descriptor is its own, so an error the flush meets stays for the
// flush that names the copies, which asks through the folder's descriptor and remains the one that
// counts: this one only leaves it less to wait for; one that failed has the batch flushed file by
// file, which tells which copy failed. Not on FUSE, whose syncfs may not reach its files.
class WriteAhead {
 public:
  WriteAhead() = default;
  WriteAhead(const WriteAhead&) = delete;
  WriteAhead& operator=(const WriteAhead&) = delete;
  ~WriteAhead();
  // A copy of `bytes` bytes was written and closed in `folder`.
  void Wrote(const OpenFolder& folder, uint64_t bytes);
  // Whether a flush it started failed since the last call.
  bool TakeFailure() { return failed_.exchange(false); }

 private:
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> failed_{false};
  uint64_t bytes_ = 0;
};
constexpr uint64_t kWriteAheadBytes = 16ull << 20;

// Ends whole copies on a thread of its own while the next ones are made: sets a copy's times (best
// effort, as ever) and closes it. Only for folders on a local disk file system
// (OpenFolder::EndsCopiesAside), where a close reports nothing the flush before naming does not
// report too. A batch's copies are all ended before it is flushed (Wait).
class CopyFinisher {
 public:
  CopyFinisher() = default;
  CopyFinisher(const CopyFinisher&) = delete;
  CopyFinisher& operator=(const CopyFinisher&) = delete;
  ~CopyFinisher();
  // Takes over fd: its times are set to `modified` (as last access and last write) when `setTimes`,
  // then it is closed. Waits while kMaxWaiting copies wait already.
  void Finish(int fd, bool setTimes, PackedTimestamp modified);
  // Returns once every copy given is ended.
  void Wait();

 private:
  struct Copy {
    int fd = -1;
    bool setTimes = false;
    PackedTimestamp modified{};
  };
  static constexpr size_t kMaxWaiting = 256;
  // The thread is woken once this many wait (or by Wait): not once a copy.
  static constexpr size_t kWakeAt = 32;
  void Run();
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::vector<Copy> waiting_;
  size_t ending_ = 0;  // taken by the thread, not yet ended
  bool idle_ = false;  // the thread waits for work
  bool hurry_ = false;  // a caller of Wait waits
  bool stop_ = false;
  std::thread thread_;
};

class CopySession {
 public:
  CopySession() = default;
  CopySession(const CopySession&) = delete;
  CopySession& operator=(const CopySession&) = delete;

  // At least `bytes` bytes (contents undefined).
  uint8_t* Get(size_t bytes);
  // ReadSectors for the copies of a job. A read of at most kReadWindowSectors is served from a
  // window of that many sectors (aligned to their count, within the device) read at once: the
  // small files of a recovery and the MFT records of resident ones lie side by side, and one
  // read then serves many of them instead of one round trip to the I/O thread each. Several windows
  // are kept (the least recently used one is read over: 8 MiB at most), since a job alternates
  // between the MFT records of resident files and the data of the others, and the files of one
  // folder often lie in several places of the volume. A read no window can hold, or whose
  // window cannot be read whole, goes to the device as it is, so a failure is met where it lies.
  bool ReadSectors(const DiskHandle& device, uint8_t* out, uint64_t lba, uint32_t count);
  static constexpr uint32_t kReadWindowSectors = 256;
  static constexpr size_t kReadWindows = 64;
  // The device of `volume`, open read-only and limited to the volume's end; null when it cannot
  // be opened (LastReadError says why).
  const DiskHandle* Device(const VolumeRecord& volume);
  // IsTargetOnScannedDevice(folder, devicePath), asked once for a folder and device in a row.
  bool IsTargetOnScannedDevice(const std::u16string& folder, const std::u16string& devicePath);
  // The device the session's copies read (and must not write to): the one its job was asked on,
  // else the scanned device of the moment.
  void SetSourceDevice(const VolumeRecord& device);
  VolumeRecord SourceDevice() const;
  // The user the job's files are given to (OwnerOfUserFiles), looked up on the first call.
  const DesktopOwner& Owner();
  // What the copies call between the pieces of a long copy (after each piece written): a run names
  // the whole copies that wait for their flush once their time is up, also while one file takes
  // long. Nothing by default.
  void SetBetweenPieces(std::function<void()> call) { betweenPieces_ = std::move(call); }
  void BetweenPieces() {
    if (betweenPieces_) betweenPieces_();
  }
  // Whether `st` is the unfinished copy SaveFoundFileAt is writing at the moment.
  bool IsBeingWritten(const struct stat& st) const {
    return writing_ && st.st_dev == writing_->first && st.st_ino == writing_->second;
  }
  void SetBeingWritten(std::optional<std::pair<dev_t, ino_t>> copy) { writing_ = copy; }
  // What the marks of the session's unfinished copies say made them: drawn at random for each
  // session, it tells the run's own copies from those of earlier runs without their inode numbers
  // (which FAT and FUSE give afresh as a file comes back into the cache).
  const std::string& RunMark() const { return run_; }
  // A whole copy of `bytes` bytes waits in `folder` for its batch's flush (WriteAhead).
  void WroteCopy(const OpenFolder& folder, uint64_t bytes) { writeAhead_.Wrote(folder, bytes); }
  // Whether a flush the session started ahead failed since the last call (WriteAhead).
  bool WriteAheadFailed() { return writeAhead_.TakeFailure(); }
  // Ends a whole copy aside (CopyFinisher), and waits until all are ended.
  void EndCopyAside(int fd, bool setTimes, PackedTimestamp modified) { finisher_.Finish(fd, setTimes, modified); }
  void WaitForEndedCopies() { finisher_.Wait(); }

 private:
  static std::string NewRunMark();
  std::string run_ = NewRunMark();
  std::optional<DesktopOwner> owner_;
  std::function<void()> betweenPieces_;
  std::optional<std::pair<dev_t, ino_t>> writing_;
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
  // A window holds sectors [lba, lba + count) of the device that fd and path name; count 0 when
  // it holds nothing. lastUse orders them for reuse.
  struct ReadWindow {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t lba = 0;
    uint32_t count = 0;
    int fd = -1;
    std::u16string path;
    uint64_t lastUse = 0;
  };
  ReadWindow windows_[kReadWindows];
  uint64_t windowUses_ = 0;
  ReadWindow* lastWindow_ = nullptr;  // the window used last
  OwnedDiskHandle device_;
  uint64_t deviceBytes_ = 0;
  std::optional<VolumeRecord> source_;
  std::u16string checkedFolder_;
  std::u16string checkedDevice_;
  bool checkedOnDevice_ = false;
  bool haveCheck_ = false;
  // Last: their threads are waited for before anything else of the session goes.
  CopyFinisher finisher_;
  WriteAhead writeAhead_;
};

// A target file opened for writing by OpenUniqueTargetFileAt. Closing is explicit and checked; the
// destructor closes a file that was not closed (without a result).
class TargetFile {
 public:
  TargetFile() = default;
  ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // The path the file was created under (after name-clash and repair steps).
  const std::u16string& Path() const { return path_; }
  // Writes all bytes; false on any failure (a full disk included).
  bool Write(const void* bytes, uint64_t count);
  bool TruncateToEmpty();
  // Flushes what was written to the disk (fsync); false when the disk refused it.
  bool Sync();
  // Bytes written since the file was opened or cut back to empty.
  uint64_t BytesWritten() const { return written_; }
  // The errno of the last failed write, flush or close (0 when none failed).
  int LastError() const { return error_; }
  int Fd() const { return fd_; }
  bool Close();
  // Takes over a newly created file (closing one it held).
  void Adopt(int fd, const std::u16string& path);
  // Hands the open descriptor over (the object then holds none).
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  uint64_t written_ = 0;
  int error_ = 0;
  std::u16string path_;
};

// Creates the file `name` inside the open folder folderFd (openat, O_CREAT | O_EXCL; the name is
// repaired and cut to what the target file system takes first). When the name exists, "base (i).ext"
// with the extension lower-cased is tried for i = 1..1023; when all exist the file fails. When
// creating fails for another reason, the name is repaired (SanitizeLastPathPart) and tried once
// more. `made` gets the name that was created. 1 when a file is open.
uint32_t OpenUniqueTargetFileAt(TargetFile& file, int folderFd, std::u16string name, std::u16string& made);
// Whether the program keeps `name` for its own files in a folder: the names of the record of
// unfinished copies (IsNameKeptForRecords) and `keptName` (the job's list, in its save folder), in
// either case of their letters, since a file system that folds case takes them for the same.
bool IsNameKeptForTheProgram(std::string_view name, std::string_view keptName);
// The name a found file takes in a folder: `name`, or, where the program keeps that name for its
// own files, the first of its numbered names ("name (1).ext"...) that it does not keep.
std::u16string NameNotKept(const std::u16string& name, std::string_view keptName);
// A found name cut to what a Linux file system takes (FitLastPathPartToNameLimit): NTFS and exFAT
// names reach 765 bytes of UTF-8.
std::u16string FitNameLength(std::u16string name);
// The unfinished name of a copy of `name`: name + kUnfinishedSuffix, its front cut (at a character)
// so that it fits in 255 bytes with room for a " (k)" that a clash of unfinished names adds.
std::u16string UnfinishedNameOf(std::u16string_view name, uint32_t clash = 0);

// Last access and last write times of the open file fd (the creation time cannot be set here).
bool SetFileTimes(int fd, PackedTimestamp accessed, PackedTimestamp modified);

// Copies the file's extents (`size` bytes) from the device into the target, 8192 sectors a piece,
// with the job's buffer, testing the state word (2 = stop) before each piece. Holes are written as
// zeros without reading. progress (kind 3) grows by what was written and is posted after each
// piece. 1 on success. A piece that lies past the device's end counts as unreadable (it is not
// taken as zeros). Mode 2 writes unreadable pieces as zeros and counts them in the outcome. A file
// that begins headSkip bytes (below 512) into its first extent's first sector is read from there.
uint32_t CopyExtentsToFile(TargetFile& file, const DiskHandle& device, const std::atomic<uint32_t>* state,
                           ProgressBlock& progress, const FileExtentList& extents, uint64_t size,
                           uint32_t copyMode, CopySession& buffer, CopyOutcome& outcome, uint32_t headSkip = 0);
// The bytes of the record's first sector that are not its own: the packet offset of a rebuilt MTS
// video (type 88, fragmented video, kept in filesBelow), else 0. The copy and the reads of the
// file's bytes begin after them.
uint32_t FileHeadSkip(const FileRecord& record);
// The device the file at (a, n) of the store is read from, `device` being the scanned one: a carved
// file may run on past the scanned range (the range bounds where files begin, not where they end),
// so it is read as far as the disk goes; any other file no further than the range. With the store's
// lock held.
VolumeRecord ReadReachOf(const FoundFileStore& store, uint32_t a, uint32_t n, const VolumeRecord& device);
// Copies an NTFS file stored compressed (kFlagCompressedData): its extents in VCN order with their
// cluster counts (as the NTFS producer gives them) are taken in units of 16 clusters. A unit of 16
// allocated clusters is stored as it is, a unit without clusters is zeros, any other is LZNT1 and
// decoded within the unit. Clusters above 4 KiB, or extents without cluster counts, fail.
uint32_t CopyCompressedToFile(TargetFile& file, const DiskHandle& device, const std::atomic<uint32_t>* state,
                              ProgressBlock& progress, const FileExtentList& extents, uint64_t size,
                              uint32_t copyMode, CopySession& buffer, CopyOutcome& outcome);
// Copies a resident NTFS file from its MFT record at record.location. 0 unless exactly
// record.size bytes were found.
uint32_t CopyResidentToFile(TargetFile& file, const DiskHandle& device, const FileRecord& record,
                            ProgressBlock& progress, CopySession& session);

// Bytes [offset, offset + count) of a file laid out by its extents, into the checked-heap block
// `destination` (clamped to its size). The bytes delivered, also after a failed read.
uint64_t ReadExtentsToMemory(const DiskHandle& device, const FileExtentList& extents, uint64_t offset,
                             void* destination, uint64_t count);
// The same for an NTFS file stored compressed (kFlagCompressedData; extents as CopyCompressedToFile
// takes them): the units that hold the range are read and decoded. A unit that cannot be read or
// decoded ends the read: the bytes before it are delivered.
uint64_t ReadCompressedToMemory(const DiskHandle& device, const FileExtentList& extents, uint64_t offset,
                                void* destination, uint64_t count);
// The same for a found file: resident files from their MFT record, compressed ones decoded. 0
// without a destination, for more than kMaxFoundFileRead bytes, or for a file whose data is stored
// encrypted (or in a form not decoded) or cannot be located. This is the read of previews,
// thumbnails and the storage readers.
uint64_t ReadFoundFileBytes(void* destination, const FileRecord& record, const DiskHandle& device,
                            const FileExtentList& extents, uint64_t offset, uint64_t count);

// ---- Whole operations (on the scanned device's device, read-only, opened by the session) ----

// A folder that copies are made in, open, shared by the copies that wait in it for their flush:
// closed when the last holder lets it go.
class OpenFolder {
 public:
  explicit OpenFolder(int fd) : fd_(fd) {}
  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  int Fd() const { return fd_; }
  // Whether its file system takes the attribute mark, asked once.
  const FolderAttributes& Attributes() const { return attributes_; }
  // Whether its copies may be ended aside (CopyFinisher): its file system is a local disk's, asked
  // once.
  bool EndsCopiesAside() const;
  // How its file system tells names apart and numbers its files (NamingOf), asked once.
  FolderNaming Naming() const;
  // Whether copies may be made in it without a name: until its file system refused an unnamed file
  // or the link that names one.
  bool TakesUnnamedCopies() const { return takesUnnamed_.load(std::memory_order_relaxed); }
  void RefusedUnnamedCopies() const { takesUnnamed_.store(false, std::memory_order_relaxed); }

 private:
  int fd_;
  mutable std::atomic<bool> takesUnnamed_{true};
  FolderAttributes attributes_;
  mutable std::atomic<int8_t> endsAside_{-1};  // -1 not asked yet
  mutable std::atomic<int8_t> naming_{-1};     // -1 not asked yet, else bit 0 folded, bit 1 keeps numbers
};
using SharedFolder = std::shared_ptr<const OpenFolder>;
// Takes over the open folder descriptor fd (-1 stays -1).
SharedFolder ShareFolder(int fd);

// An open descriptor that closes itself (moved, never copied).
class HeldFd {
 public:
  HeldFd() = default;
  explicit HeldFd(int fd) : fd_(fd) {}
  HeldFd(HeldFd&& other) noexcept : fd_(other.Release()) {}
  HeldFd& operator=(HeldFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  ~HeldFd() { Reset(); }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A small whole copy of a batch may be made without a name: written to an unnamed file of its folder
// (O_TMPFILE) that is held open until the batch is flushed, then linked under its real name. A kill
// before the link leaves nothing, and what bears a real name was flushed whole before it got it: no
// mark, record or rename is needed. Only a copy of at most this many bytes, which is read back into
// memory should it have to be kept after all (a link that fails, or a copy cut short whose bytes
// the copy mode keeps), under its unfinished name and mark.
constexpr uint64_t kUnnamedCopyMaxBytes = 1ull << 20;
// Descriptors the process keeps free of a batch's unnamed copies (at least; a quarter of its limit
// where that is more), for its folders, devices and the other threads of the program.
constexpr uint64_t kDescriptorMargin = 256;
// Raises the process's soft limit of open descriptors to its hard one, so that a batch may hold
// many unnamed copies: the engine's start-up does (InstallEngineSeams). False when it could not.
bool RaiseDescriptorLimit();
// How many unnamed copies a batch may hold open under the process's limit of the moment (at least 1).
size_t UnnamedCopyBound();

// The steps of naming a batch that a test may end the process at (SetCopyStepHook).
enum class CopyStep : uint8_t {
  kLinking,  // an unnamed whole copy, flushed, is about to be linked under its real name
};
using CopyStepHook = void (*)(CopyStep step);
// Installs the hook told of each step; returns the one before. Start-up installs one that does
// nothing (InstallCopyStepHook).
CopyStepHook SetCopyStepHook(CopyStepHook hook);
void InstallCopyStepHook();

// A whole copy that still bears its unfinished name, written (its times too) and closed, or one made
// without a name and held open (`fd`): flushed to the disk and named by FlushAndNameCopies, with the
// other copies of a batch.
struct UnnamedCopy {
  SharedFolder folder;  // its folder
  dev_t device = 0;     // the copy's file (the name may change hands; the file does not)
  ino_t inode = 0;
  // The unnamed file of a copy made without a name (`unfinished` is then empty), else -1.
  HeldFd fd;
  // What a copy made without a name needs should it be kept under its unfinished name after all.
  DesktopOwner owner;
  bool setTimes = false;
  PackedTimestamp modified{};
  std::u16string unfinished;
  std::u16string finalName;
  bool replace = false;    // takes the place of the existing file finalName
  bool keepOnFailure = false;  // a flush that fails keeps what was written (copy modes 1 and 2)
  UnfinishedMark mark = UnfinishedMark::kNone;  // how it is marked unfinished until it is named
  UnfinishedOf of;  // what its mark says it is
  std::string keptName;  // a name its folder keeps for the program besides the record's (the job's list)
};
// What became of one copy: the name it has (empty when it failed), or why it failed and what it
// kept (empty when nothing).
struct NamedCopy {
  std::u16string placed;
  CopyFailure failure = CopyFailure::kNone;
  int error = 0;
  std::u16string kept;
};
// Flushes the copies to their disks and gives each its real name: one copy by its fsync; more by
// one syncfs of each file system, and by each file's fsync on FUSE (whose syncfs may not reach its
// files) or where syncfs reports a failure, which tells which file failed. A named copy is proven
// unfinished no more (its record's line goes; its attribute names the name it was made under); a
// real name its folder's record claims for an unfinished copy, or one kept for the program, is not
// given. A copy made without a name is flushed with the others and then linked under its real name
// by the same rule (a link fails on an existing name); one that cannot be linked, or whose flush
// failed in a copy mode that keeps what was written, is kept under its unfinished name and marked,
// as a copy made that way, and named as one.
// With `flushEach` every copy is flushed by its own fsync.
std::vector<NamedCopy> FlushAndNameCopies(std::vector<UnnamedCopy>& copies, bool flushEach = false);

// A batch of whole copies named as a run names them, the window's job and the probe's recover
// alike: flushed and named (FlushAndNameCopies); `seen` is told of each copy in turn and says whether
// it counts as placed where the user will look; then the unfinished copies that earlier runs left of
// each copy placed go (EarlierUnfinishedCopies), except those the run keeps (`keep`, asked of a file
// met in the folder of copy i: the run's own, PlacedFiles) and the one `session` is writing (a batch
// may be named between its pieces).
using SeenCopy = std::function<bool(size_t i, const NamedCopy& named)>;
using KeptByRun = std::function<bool(size_t i, const std::string& name, const struct stat& st)>;
std::vector<NamedCopy> NameCopyBatch(std::vector<UnnamedCopy>& copies, EarlierUnfinishedCopies& earlier,
                                     CopySession& session, const SeenCopy& seen, const KeptByRun& keep);

// When the whole copies that wait for their flush are flushed and named: a flush of the target file
// system costs about the same for one file as for thousands (a journal commit and a cache flush), so
// a batch gathers the copies of up to kCopyBatchMs, up to kCopyBatchBytes of data (what a flush
// then writes), in up to kCopyBatchFolders folders (each held open until the flush). Its time is
// asked as each copy joins, between the pieces of a long copy, and before a copy that would keep
// the batch waiting past its time. A crash leaves at most that much whole copies under their
// unfinished names, which a later run takes away.
constexpr uint32_t kCopyBatchMs = 2000;
constexpr uint64_t kCopyBatchBytes = 256ull << 20;
constexpr size_t kCopyBatchFolders = 64;
// Threads that name the folders of one batch side by side.
constexpr size_t kNamingThreads = 8;
class CopyBatchLimits {
 public:
  using Clock = std::chrono::steady_clock;
  // A copy of `bytes` bytes in `folder`, which took `took` to make, joins the batch.
  // `holdsDescriptor`: the copy was made without a name and is held open until the batch is named.
  void Add(const SharedFolder& folder, uint64_t bytes, Clock::duration took, bool holdsDescriptor = false);
  // The batch has reached a limit (its unnamed copies among them: UnnamedCopyBound).
  bool Due() const;
  // The batch should be named before a copy of `bytes` bytes begins: it is due, or the copy would
  // keep it waiting past its time at the pace of the copies made so far (the whole time of each, so
  // small files make the pace slow and the guess long). Before any byte was timed, a copy of more
  // than one piece is taken to outlast the batch's time.
  bool DueBefore(uint64_t bytes) const;
  // The batch was flushed: the next copy begins a new one (the pace is kept).
  void Clear();

 private:
  size_t files_ = 0;
  size_t folders_ = 0;
  size_t held_ = 0;
  size_t heldBound_ = 0;  // asked at the batch's first unnamed copy
  const OpenFolder* lastFolder_ = nullptr;
  uint64_t bytes_ = 0;
  Clock::time_point started_;
  // The copies of the run so far: their bytes and the time they took.
  uint64_t timedBytes_ = 0;
  Clock::duration timed_{};
};

// How a copy's real name is chosen when it is named: the first free one of "name", "name (1).ext"...;
// or `name`, replacing the existing file.
enum class TargetName { kUnique, kReplace };

// Recovers the found file at store address (a, n) into the open folder under `name` (repaired and
// cut to fit), with the job's buffer. 1 on success, 0 on failure; outcome.targetPath gets the name
// the file has. The copy is written under its unfinished name (UnfinishedNameOf); only a whole copy,
// flushed to the disk and given the file's times (when it has a creation time; an empty file gets
// none) and, for a root instance working for a desktop user, that user as owner, takes its real
// name, without replacing a file of that name (the first free "name (i).ext" when it is named). A failure never leaves an empty or misleading target: in
// mode 0 (and in modes 1 and 2 when nothing was written) the file it made is removed; otherwise what
// was written stays under its unfinished name, without the file's times (outcome.incomplete). Data
// that is not decoded (encrypted) or cannot be located is refused before anything is made. Reasons
// are traced with the target's name. Takes the store's shared lock while it resolves the record.
// With kReplace the whole copy takes the place of the existing file `name`: a failed copy leaves the
// old file as it was. The caller has checked that the folder is not on the scanned device. With
// deferName a whole copy is handed over unnamed (outcome.targetPath its unfinished name) for the
// caller to flush and name with others: flushing files one by one costs a journal commit each. Such a
// copy of at most kUnnamedCopyMaxBytes that is not to replace a file is made without a name where
// the folder's file system makes unnamed files (deferName->fd holds it; outcome.targetPath is
// empty); a failed one leaves nothing but what its copy mode keeps, under its unfinished name as above.
uint32_t SaveFoundFileAt(FoundFileStore& store, const std::atomic<uint32_t>* state, const SharedFolder& folder,
                         const std::u16string& name, ProgressBlock& progress, uint32_t a, uint32_t n,
                         uint32_t copyMode, TargetName naming, CopySession& buffer, CopyOutcome& outcome,
                         UnnamedCopy* deferName = nullptr);
