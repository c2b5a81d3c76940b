// The records that carry every found thing: a volume (or device-list entry, scan location, view
// tree), the files and folders found on it, the paged table that holds them by id, and the nodes
// of the classification views.
//
// These are in-memory records only (natural C++ layout). Whatever reaches a file is written field
// by field by its own writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// --- Ids and the paged table --------------------------------------------------------------------

constexpr uint32_t kRecordBucketCount = 64;
// Ids run from 1 to kRecordIdLimit - 1: all 64 buckets may be used, so a large NTFS volume keeps
// every MFT record number as its id.
constexpr uint32_t kRecordIdLimit = 6150000;
constexpr uint32_t kLostFolderId = 4;
constexpr uint32_t kRootFolderId = 5;

// File-system kinds a volume record may carry (its `fsKind`).
constexpr uint32_t kFsKindNone = 0;
constexpr uint32_t kFsKindExfat = 4;
constexpr uint32_t kFsKindFat16 = 10;
constexpr uint32_t kFsKindFat32 = 11;
constexpr uint32_t kFsKindNtfs = 12;
constexpr uint32_t kFsKindViewTree = 13;
constexpr uint32_t kFsKindCarved = 14;
constexpr uint32_t kFsKindRebuiltFat = 15;
constexpr uint32_t kFsKindRebuiltExfat = 16;

// Split kinds (`splitKind`).
constexpr uint32_t kSplitWhole = 0;
constexpr uint32_t kSplitExisting = 1;
constexpr uint32_t kSplitDeleted = 2;

// --- FileRecord ---------------------------------------------------------------------------------

// Kinds in flags bits 3-4: bit 4 means folder, bit 3 means existing.
constexpr uint32_t kKindDeletedFile = 0;
constexpr uint32_t kKindExistingFile = 1;
constexpr uint32_t kKindDeletedFolder = 2;
constexpr uint32_t kKindExistingFolder = 3;

constexpr uint16_t kFlagResident = 0x0001;
constexpr uint16_t kFlagCheckMask = 0x0006;
constexpr uint16_t kFlagKindMask = 0x0018;
constexpr uint16_t kFlagFilterMatch = 0x0020;
// A video reassembled from pieces in the carved-file volume; on exFAT a file whose clusters
// follow the FAT chain.
constexpr uint16_t kFlagFragmentedVideo = 0x0040;
constexpr uint16_t kFlagPreviewMask = 0x0180;
// NTFS: the unnamed $DATA is stored encrypted (EFS), or compressed in a way the copier does not
// decode. Its clusters are not the file's content, so copies and reads of such a file fail rather
// than deliver them.
constexpr uint16_t kFlagUndecodedData = 0x0200;
// NTFS: the unnamed $DATA is stored compressed (LZNT1) in units of 16 clusters; the copier
// decodes it unit by unit.
constexpr uint16_t kFlagCompressedData = 0x0800;
// NTFS: the record's $ATTRIBUTE_LIST could not be followed (an extension record was unreadable,
// reused by another file, or a piece of the data was missing), so where its data lies is unknown.
// Copies and reads of such a file fail; its size is not to be trusted.
constexpr uint16_t kFlagDataUnlocated = 0x0400;
// FAT and exFAT: where the file's data lies is a guess, so its bytes may not be its own: a deleted
// FAT32 file whose start cluster lost its high word and whose own first bytes did not confirm the
// one taken, a file whose chain its volume no longer holds and that is read as contiguous or free
// clusters where nothing confirms that reading, or one of two files found on one volume that would
// read the same clusters (UnsureFiles.h says which). Carved files carry it too: a video whose cut
// the evidence does not settle, and a file whose end is not its own word (cut where a later file
// begins, or kept past a file that begins inside it; HitTable.h). The lists show it with the state
// text "PlaceGuessed".
constexpr uint16_t kFlagPlaceGuessed = 0x1000;
// NTFS: the FILE record was torn (a write of it was cut short, so a sector of it holds another
// update sequence number): the file was read from the record's whole sectors only; when its data
// did not lie whole in them it is also kFlagDataUnlocated.
constexpr uint16_t kFlagTornRecord = 0x2000;
// The name lies in its volume's name pool (RecordNamePool), not in a heap block of its own: it is
// never released alone, only with the pool.
constexpr uint16_t kFlagPooledName = 0x4000;
// A deleted file (or one found outside its volume's live tree, or in a volume rebuilt where a live
// volume now lies) some of whose clusters the volume now gives to a live file (its allocation
// bitmap, FAT or $Bitmap says they are in use): part or all of its bytes are another file's. It
// stays listed, since what is left may still help. The lists show it with the state text
// "Overwritten".
constexpr uint16_t kFlagOverwritten = 0x8000;

// One found file or folder. Slots of the table are zero-filled checked-heap memory, so the record
// must stay trivially copyable; a zero slot reads as absent.
struct FileRecord {
  uint32_t id = 0;             // equal to its slot's id
  uint32_t parent = 0;         // the root's parent is the root
  uint32_t childCapacity = 0;
  uint32_t childCount = 0;
  uint32_t* children = nullptr;  // owned, checked heap
  // Folders: number of files below. Files keep what their producer puts here (an MTS video
  // keeps the first packet offset).
  uint32_t filesBelow = 0;
  // Length of `extra` in bytes; the piece count of a fragmented video; the first cluster on
  // FAT and exFAT (which keep no `extra`).
  uint32_t extraBytes = 0;
  uint64_t location = 0;
  uint64_t size = 0;           // folders: total bytes of the files below
  uint32_t created = 0;        // PackedTimestamp
  uint32_t modified = 0;       // PackedTimestamp
  char16_t* name = nullptr;    // owned, checked heap, zero-terminated
  uint8_t* extra = nullptr;    // owned, checked heap: NTFS data runs or video pieces
  void* thumbnail = nullptr;   // not owned: belongs to the thumbnail cache
  uint8_t typeId = 0;
  uint16_t flags = 0;
  // Folders: the files below that match the search's filter, as its last application left them
  // (the search's results count these, not every file below).
  uint32_t matchesBelow = 0;
};
static_assert(std::is_trivially_copyable_v<FileRecord>);

// One piece of a fragmented video in `extra`.
struct VideoPiece {
  uint64_t startSector;
  uint64_t sectorCount;
};
static_assert(sizeof(VideoPiece) == 16);

inline uint32_t GetRecordKind(const FileRecord& r) { return (r.flags & kFlagKindMask) >> 3; }
inline void SetRecordKind(FileRecord& r, uint32_t kind) {
  r.flags = static_cast<uint16_t>((r.flags & ~kFlagKindMask) | ((kind & 3u) << 3));
}
inline bool IsFolderRecord(const FileRecord& r) { return (r.flags & 0x10) != 0; }
inline bool IsExistingRecord(const FileRecord& r) { return (r.flags & 0x08) != 0; }
inline uint32_t GetRecordCheckState(const FileRecord& r) { return (r.flags & kFlagCheckMask) >> 1; }
inline void SetRecordCheckState(FileRecord& r, uint32_t state) {
  r.flags = static_cast<uint16_t>((r.flags & ~kFlagCheckMask) | ((state & 3u) << 1));
}
inline uint32_t GetPreviewStatus(const FileRecord& r) { return (r.flags & kFlagPreviewMask) >> 7; }
inline void SetPreviewStatus(FileRecord& r, uint32_t status) {
  r.flags = static_cast<uint16_t>((r.flags & ~kFlagPreviewMask) | ((status & 3u) << 7));
}
// Whether the bytes a copy of the file gives may not be its own: where its data lies is a guess, or
// the volume has given its clusters to another file. Such files are marked in the lists and counted
// apart when they are recovered.
inline bool HasUnsureBytes(const FileRecord& r) { return (r.flags & (kFlagPlaceGuessed | kFlagOverwritten)) != 0; }
inline std::u16string_view RecordName(const FileRecord& r) {
  return r.name ? std::u16string_view(r.name) : std::u16string_view();
}

// --- ViewNode -----------------------------------------------------------------------------------

// One node of a classification view; present when its `id` equals its slot's id.
struct ViewNode {
  uint32_t id = 0;
  uint32_t parent = 0;
  uint32_t childCapacity = 0;
  uint32_t childCount = 0;
  uint32_t* children = nullptr;  // owned, checked heap
  uint32_t volumeIndex = 0;      // store index of the volume holding the shown record
  uint32_t recordId = 0;
};
static_assert(std::is_trivially_copyable_v<ViewNode>);

// --- VolumeRecord -------------------------------------------------------------------------------

// Per bucket of a record table: one past the highest slot ever handed out, and the bucket block
// the count is for (null when no single block can be vouched for). Made with the first bucket and
// shared by every record that shares the table: copies and moves alike keep pointing at the same
// marks, so whichever record adds a slot, the owner's release sees it. A record that reaches a
// bucket block the marks do not count for makes them give that bucket up: its release then reads
// the whole bucket, as without marks.
class RecordSlotMarks {
 public:
  struct Marks {
    std::array<uint32_t, kRecordBucketCount> inUse{};
    std::array<const void*, kRecordBucketCount> counted{};
  };
  RecordSlotMarks() = default;
  RecordSlotMarks(const RecordSlotMarks&) = default;
  RecordSlotMarks& operator=(const RecordSlotMarks&) = default;
  RecordSlotMarks(RecordSlotMarks&& other) noexcept : marks_(other.marks_) {}
  RecordSlotMarks& operator=(RecordSlotMarks&& other) noexcept {
    marks_ = other.marks_;
    return *this;
  }
  Marks* Get() const { return marks_.get(); }
  Marks& Make() {
    if (!marks_) marks_ = std::make_shared<Marks>();
    return *marks_;
  }
  void Forget() { marks_.reset(); }

 private:
  std::shared_ptr<Marks> marks_;
};

// The names of a table's records packed one after another in a few large blocks, for tables that
// hold names by the million (the carved files of a deep scan): a heap block per name costs its
// header, trailer and the allocator's rounding on top of the few units of the name. Shared by every
// record that shares the table, as the buckets are; names never move once added, so readers keep
// their pointers until the pool is released. Only the table's owner releases it (with the table),
// and the last record that holds it releases it too.
class RecordNamePool {
 public:
  RecordNamePool() = default;
  RecordNamePool(const RecordNamePool&) = default;
  RecordNamePool& operator=(const RecordNamePool&) = default;
  RecordNamePool(RecordNamePool&& other) noexcept : blocks_(other.blocks_) {}
  RecordNamePool& operator=(RecordNamePool&& other) noexcept {
    blocks_ = other.blocks_;
    return *this;
  }
  // A zero-terminated copy of the text (made with the pool's first name).
  char16_t* Add(std::u16string_view text);
  // Frees every block of the pool for every record that shares it, and drops this record's hold.
  void Release();
  // Drops this record's hold only (a record whose table became its own).
  void Forget() { blocks_.reset(); }

 private:
  struct Blocks;
  std::shared_ptr<Blocks> blocks_;
};

struct VolumeRecord;

// Who releases a volume's record table and its two table copies. A new record owns its (still
// empty) table. Copying a VolumeRecord makes a view that shares the table and never releases it;
// moving a record passes ownership on. Only the owner's FreeVolumeRecords / FreeViewTree frees.
class TableOwnership {
 public:
  TableOwnership() noexcept = default;
  TableOwnership(const TableOwnership&) noexcept : owner_(false) {}
  TableOwnership& operator=(const TableOwnership&) noexcept {
    owner_ = false;
    return *this;
  }
  TableOwnership(TableOwnership&& other) noexcept : owner_(std::exchange(other.owner_, false)) {}
  TableOwnership& operator=(TableOwnership&& other) noexcept {
    if (this != &other) owner_ = std::exchange(other.owner_, false);
    return *this;
  }
  bool IsOwner() const noexcept { return owner_; }

 private:
  friend bool TakeTableOwnership(VolumeRecord& view, VolumeRecord& owner);
  friend void MakeTableOwner(VolumeRecord& volume);
  bool owner_ = true;
};

// A disk, volume, partition, region, image file, scan location, rebuilt or carved-file volume,
// or a classification view tree. Value-initialised: texts empty, every other field zero.
struct VolumeRecord {
  uint32_t selected = 0;
  uint32_t removable = 0;
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;      // a file system's own length when one was recognised
  uint64_t tableSectors = 0;     // the length its partition table gives, 0 when not from a table
  // Sectors of the volume that lie past the end of its device (an image cut short); 0 for a whole
  // volume. Files whose data lies there cannot be read.
  uint64_t cutShortSectors = 0;
  std::u16string name;
  uint32_t trimEnabled = 0;
  uint32_t mounted = 0;
  uint32_t bootable = 0;
  uint32_t tableEntryKind = 0;
  char16_t driveLetter = 0;      // always 0 here: there are no drive letters
  uint32_t fsKind = 0;
  uint64_t freeSectors = 0;
  std::u16string volumePath;     // device node of a mounted volume, empty otherwise
  std::u16string mountPoint;     // where a mounted volume is mounted, empty otherwise
  std::u16string label;
  std::u16string fsName;
  uint32_t serial = 0;
  uint8_t bootSector[512] = {};
  uint8_t* fatCopy = nullptr;    // checked heap; released by the table owner
  uint32_t fatCopyBytes = 0;
  uint8_t* bitmapCopy = nullptr; // checked heap; released by the table owner
  uint32_t bitmapCopyBytes = 0;
  uint32_t splitKind = 0;
  // FileRecord buckets of a volume, ViewNode buckets of a view tree; released by the owner.
  void* buckets[kRecordBucketCount] = {};
  // Which slots of each bucket were ever handed out (RecordSlotsInUse); shared by every copy of the
  // record, as the buckets are.
  RecordSlotMarks slotMarks;
  // The names of records flagged kFlagPooledName; shared like the buckets.
  RecordNamePool namePool;
  uint32_t nextId = 0;
  uint32_t fileCount = 0;
  uint32_t diskNumber = 0;
  std::u16string diskModel;
  std::u16string devicePath;
  uint64_t diskSectors = 0;
  uint32_t deviceKind = 0;
  std::u16string locationPath;
  std::u16string scanSavePath;
  uint32_t recoveryMode = 0;
  uint32_t earliestTime = 0;
  uint32_t latestTime = 0;
  uint64_t summaryStart = 0;
  uint64_t summaryEnd = 0;
  // Ids refused because they lie beyond the table (or no slot could be made).
  uint32_t refusedIdCount = 0;
  TableOwnership tableOwnership;
};

// Makes `view` the owner of the table it shares with `owner` (for instance a store slot that
// was copied from a parse result). False, and nothing changes, when `owner` does not own or the
// two records do not share the same table.
bool TakeTableOwnership(VolumeRecord& view, VolumeRecord& owner);
// Declares a record the owner of whatever table it holds: for a record whose table was built
// in place (a producer that filled the bucket pointers itself).
void MakeTableOwner(VolumeRecord& volume);

// The short name captions show: the mount point, else the base name of the device node or path.
std::u16string VolumeShortName(const VolumeRecord& volume);

// --- Table and slot operations ------------------------------------------------------------------

// The bucket of an id by arithmetic alone (64 and above for ids past the table).
uint32_t RecordBucketOf(uint32_t id);
// Bucket and slot of an id; false for ids whose bucket lies past the last one.
bool RecordIdToSlot(uint32_t id, uint32_t& bucket, uint32_t& slot);
// Element count of a bucket (2,000 / 8,000 / 40,000 / 100,000).
uint32_t RecordBucketElements(uint32_t bucket);
// A zero-filled block for a bucket of elements of elementSize bytes, with the bucket's tag.
void* AllocRecordBucket(uint32_t bucket, uint32_t elementSize);
// Makes a missing bucket (true when it is there), with the table's slot marks counting it.
bool MakeRecordBucket(VolumeRecord& volume, uint32_t bucket, uint32_t elementSize);
// How many leading slots of the bucket can hold anything: the slots past the highest one ever
// handed out are still zero, and a release need not read them (a bucket's pages are given by the
// system on first touch). The whole bucket when the marks do not count for its block.
uint32_t RecordSlotsInUse(const VolumeRecord& volume, uint32_t bucket);

// The present record of id, or null.
FileRecord* FindFileRecord(VolumeRecord& volume, uint32_t id);
const FileRecord* FindFileRecord(const VolumeRecord& volume, uint32_t id);
// The slot of id whatever it holds (its bucket made when missing); null for id 0 or ids past
// the table. Does not move nextId.
FileRecord* GetOrCreateFileRecordSlot(uint32_t id, VolumeRecord& volume);
ViewNode* FindViewNode(VolumeRecord& view, uint32_t id);
const ViewNode* FindViewNode(const VolumeRecord& view, uint32_t id);
ViewNode* GetOrCreateViewNodeSlot(uint32_t id, VolumeRecord& view);

// Counts a refused id on the volume and traces the first one of a volume so it is never lost
// silently.
void CountRefusedRecordId(VolumeRecord& volume, uint32_t id);

// --- Lists of volume records --------------------------------------------------------------------

// A growable array of volume records whose storage is a checked-heap block (tag 67). It grows by
// half its capacity, at least by one. Copying the list copies its records (views); moving it
// moves the storage.
class VolumeList {
 public:
  VolumeList() = default;
  ~VolumeList();
  VolumeList(const VolumeList& other);
  VolumeList& operator=(const VolumeList& other);
  VolumeList(VolumeList&& other) noexcept;
  VolumeList& operator=(VolumeList&& other) noexcept;

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t capacity() const { return capacity_; }
  VolumeRecord& operator[](uint32_t index) { return items_[index]; }
  const VolumeRecord& operator[](uint32_t index) const { return items_[index]; }
  VolumeRecord* begin() { return items_; }
  VolumeRecord* end() { return items_ + size_; }
  const VolumeRecord* begin() const { return items_; }
  const VolumeRecord* end() const { return items_ + size_; }

  // Appends a copy (a view of the source's table).
  void push_back(const VolumeRecord& record);
  // Appends the record itself; ownership of its table moves into the list.
  void push_back(VolumeRecord&& record);
  // Removes one element, keeping the order of the others.
  void erase(uint32_t index);

 private:
  friend void FreeVolumeList(VolumeList& list);
  void Grow();
  VolumeRecord* items_ = nullptr;  // owned, checked heap (tag 67)
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

// Destroys every element, releases the storage and empties the list.
void FreeVolumeList(VolumeList& list);
// Destroys the records of [first, last) (their texts; tables are released only by their owner).
void DestroyVolumeRange(VolumeRecord* first, VolumeRecord* last);
