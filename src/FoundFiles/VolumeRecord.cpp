/*
 * Keeps each volume's records in a paged table: an id maps by arithmetic alone to one of 64 bucket
 * blocks (2,000, 8,000, 40,000, then 100,000 slots each), made on first use, with the highest slot
 * handed out counted in marks shared by every copy of the record. Names can instead be packed into
 * a shared pool of growing blocks. Besides moves, only TakeTableOwnership and MakeTableOwner
 * change which record owns a table. VolumeList keeps records in one checked-heap block, moving
 * them into a larger one when full.
 */
#include "FoundFiles/VolumeRecord.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"

namespace {

constexpr uint16_t kVolumeListTag = 67;
constexpr uint16_t kNamePoolTag = 1064;
// Pool blocks grow from 4 KiB to 64 KiB: a scan with a few files keeps a small block, one with
// millions wastes at most the tail of its last block.
constexpr uint32_t kFirstPoolBlockUnits = 2048;
constexpr uint32_t kLargestPoolBlockUnits = 32768;
// Buckets 0 to 2 have a tag each; every bucket from 3 on uses the last one.
constexpr uint16_t kBucketTags[4] = {48, 50, 52, 54};

template <typename Element>
Element* SlotOf(void* const* buckets, uint32_t id) {
  uint32_t bucket = 0;
  uint32_t slot = 0;
  if (!RecordIdToSlot(id, bucket, slot) || !buckets[bucket]) return nullptr;
  return static_cast<Element*>(buckets[bucket]) + slot;
}

template <typename Element>
Element* MakeSlot(VolumeRecord& volume, uint32_t id) {
  if (id == 0 || id >= kRecordIdLimit) return nullptr;
  uint32_t bucket = 0;
  uint32_t slot = 0;
  if (!RecordIdToSlot(id, bucket, slot)) return nullptr;
  if (!volume.buckets[bucket] && !MakeRecordBucket(volume, bucket, sizeof(Element))) return nullptr;
  RecordSlotMarks::Marks& marks = volume.slotMarks.Make();
  // The counted pointer differs when the bucket block was not made through these marks, so no
  // count for it can be vouched for.
  if (marks.counted[bucket] != volume.buckets[bucket]) {
    marks.counted[bucket] = nullptr;  // another block than the one counted: the count is given up
  } else if (slot >= marks.inUse[bucket]) {
    marks.inUse[bucket] = slot + 1;
  }
  return static_cast<Element*>(volume.buckets[bucket]) + slot;
}

// Compares all 64 bucket pointers plus both table copies; two records with nothing allocated also
// compare equal.
bool SharesTable(const VolumeRecord& a, const VolumeRecord& b) {
  return std::memcmp(a.buckets, b.buckets, sizeof(a.buckets)) == 0 && a.fatCopy == b.fatCopy &&
         a.bitmapCopy == b.bitmapCopy;
}

}  // namespace

struct RecordNamePool::Blocks {
  std::vector<char16_t*> list;  // checked heap
  uint32_t used = 0;            // units taken in the last block
  uint32_t capacity = 0;        // units of the last block
  Blocks() = default;
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  ~Blocks() { Free(); }
  void Free() {
    for (char16_t* block : list) FreeMem(block);
    list.clear();
    used = capacity = 0;
  }
};

char16_t* RecordNamePool::Add(std::u16string_view text) {
  if (!blocks_) blocks_ = std::make_shared<Blocks>();
  Blocks& b = *blocks_;
  // As CopyNameToHeap: anything near 2 GiB of text is not a name.
  const uint32_t units = static_cast<uint32_t>(std::min<size_t>(text.size(), (UINT32_MAX / sizeof(char16_t)) - 1));
  const uint32_t need = units + 1;
  // A name never spans two blocks: when the last block's tail is too short it is left unused.
  if (b.list.empty() || b.capacity - b.used < need) {
    // Example: blocks of 2,048, 4,096, 8,192, 16,384, then 32,768 units from there on; a name
    // longer than that gets a block of exactly its own size.
    const uint32_t grown = b.list.empty() ? kFirstPoolBlockUnits
                                        : static_cast<uint32_t>(std::min<uint64_t>(uint64_t{b.capacity} * 2, kLargestPoolBlockUnits));
    const uint32_t capacity = std::max(grown, need);
    b.list.push_back(static_cast<char16_t*>(AllocMem(capacity * static_cast<uint32_t>(sizeof(char16_t)), kNamePoolTag)));
    b.capacity = capacity;
    b.used = 0;
  }
  // Blocks are only ever added, never moved, so earlier names keep their addresses.
  char16_t* name = b.list.back() + b.used;
  std::memcpy(name, text.data(), units * sizeof(char16_t));
  name[units] = 0;
  b.used += need;
  return name;
}

void RecordNamePool::Release() {
  // Frees the shared blocks for every holder; a holder that adds later starts again with a first
  // block.
  if (blocks_) blocks_->Free();
  blocks_.reset();
}

// --- Ownership ----------------------------------------------------------------------------------

bool TakeTableOwnership(VolumeRecord& view, VolumeRecord& owner) {
  // For the same record this just reports whether it already owns.
  if (&view == &owner) return owner.tableOwnership.owner_;
  if (!owner.tableOwnership.owner_ || !SharesTable(view, owner)) return false;
  // The owner gives up ownership as the view takes it, so one record alone frees the table.
  owner.tableOwnership.owner_ = false;
  view.tableOwnership.owner_ = true;
  return true;
}

void MakeTableOwner(VolumeRecord& volume) { volume.tableOwnership.owner_ = true; }

std::u16string VolumeShortName(const VolumeRecord& volume) {
  if (!volume.mountPoint.empty()) return volume.mountPoint;
  const std::u16string& path = volume.volumePath.empty() ? volume.devicePath : volume.volumePath;
  // The base name after the last slash; a path with none is returned whole.
  size_t slash = path.find_last_of(u'/');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// --- Table and slots ----------------------------------------------------------------------------

uint32_t RecordBucketOf(uint32_t id) {
  // Example: id 1999 is bucket 0, 2000 is bucket 1 slot 0, 150000 is bucket 4 slot 0; 6,150,000
  // gives bucket 64, past the table, matching kRecordIdLimit.
  if (id < 2000) return 0;
  if (id < 10000) return 1;
  if (id < 50000) return 2;
  return 3 + (id - 50000) / 100000;
}

bool RecordIdToSlot(uint32_t id, uint32_t& bucket, uint32_t& slot) {
  uint32_t b = RecordBucketOf(id);
  if (b >= kRecordBucketCount) return false;
  bucket = b;
  if (b == 0)
    slot = id;
  else if (b == 1)
    slot = id - 2000;
  else if (b == 2)
    slot = id - 10000;
  else
    slot = (id - 50000) % 100000;
  return true;
}

uint32_t RecordBucketElements(uint32_t bucket) {
  switch (bucket) {
    case 0: return 2000;
    case 1: return 8000;
    case 2: return 40000;
    default: return 100000;
  }
}

void* AllocRecordBucket(uint32_t bucket, uint32_t elementSize) {
  if (bucket >= kRecordBucketCount || elementSize == 0) return nullptr;
  // A block of 4 GiB or more is refused.
  uint64_t bytes = uint64_t{RecordBucketElements(bucket)} * elementSize;
  if (bytes > UINT32_MAX) return nullptr;
  // Slots are filled from the start of a bucket, so its pages are written in order.
  return AllocMemHugePages(static_cast<uint32_t>(bytes), kBucketTags[bucket < 3 ? bucket : 3]);
}

bool MakeRecordBucket(VolumeRecord& volume, uint32_t bucket, uint32_t elementSize) {
  if (bucket >= kRecordBucketCount) return false;
  // A bucket already there is kept, its marks untouched.
  if (volume.buckets[bucket]) return true;
  volume.buckets[bucket] = AllocRecordBucket(bucket, elementSize);
  if (!volume.buckets[bucket]) return false;
  RecordSlotMarks::Marks& marks = volume.slotMarks.Make();
  // A fresh bucket is counted from zero, for its own block.
  marks.inUse[bucket] = 0;
  marks.counted[bucket] = volume.buckets[bucket];
  return true;
}

uint32_t RecordSlotsInUse(const VolumeRecord& volume, uint32_t bucket) {
  if (bucket >= kRecordBucketCount) return 0;
  const uint32_t elements = RecordBucketElements(bucket);
  const RecordSlotMarks::Marks* marks = volume.slotMarks.Get();
  // Without marks, or when they do not count this block, every slot must be read.
  if (!marks || !volume.buckets[bucket] || marks->counted[bucket] != volume.buckets[bucket]) return elements;
  return std::min(marks->inUse[bucket], elements);
}

FileRecord* FindFileRecord(VolumeRecord& volume, uint32_t id) {
  return const_cast<FileRecord*>(FindFileRecord(static_cast<const VolumeRecord&>(volume), id));
}

const FileRecord* FindFileRecord(const VolumeRecord& volume, uint32_t id) {
  // A zero-filled slot has id 0 and no name, so it reads as absent; a record needs both its id and
  // a name.
  if (id == 0 || id >= volume.nextId) return nullptr;
  const FileRecord* r = SlotOf<const FileRecord>(volume.buckets, id);
  if (!r || r->id != id || !r->name) return nullptr;
  return r;
}

FileRecord* GetOrCreateFileRecordSlot(uint32_t id, VolumeRecord& volume) {
  return MakeSlot<FileRecord>(volume, id);
}

ViewNode* FindViewNode(VolumeRecord& view, uint32_t id) {
  return const_cast<ViewNode*>(FindViewNode(static_cast<const VolumeRecord&>(view), id));
}

const ViewNode* FindViewNode(const VolumeRecord& view, uint32_t id) {
  if (id == 0 || id >= view.nextId) return nullptr;
  const ViewNode* n = SlotOf<const ViewNode>(view.buckets, id);
  // A view node needs no name, only its id.
  if (!n || n->id != id) return nullptr;
  return n;
}

ViewNode* GetOrCreateViewNodeSlot(uint32_t id, VolumeRecord& view) {
  return MakeSlot<ViewNode>(view, id);
}

void CountRefusedRecordId(VolumeRecord& volume, uint32_t id) {
  // Every refusal is counted, but only the first of a volume is traced.
  if (volume.refusedIdCount++ == 0) {
    Trace(u"Record id refused (past the record table): " + U16(std::to_string(id)) + u" on " +
          (volume.name.empty() ? volume.devicePath : volume.name));
  }
}

// --- Lists of volume records --------------------------------------------------------------------

VolumeList::~VolumeList() { FreeVolumeList(*this); }

VolumeList::VolumeList(const VolumeList& other) {
  // Each copied record is a view that does not own its table.
  for (const VolumeRecord& r : other) push_back(r);
}

VolumeList& VolumeList::operator=(const VolumeList& other) {
  if (this != &other) {
    FreeVolumeList(*this);
    for (const VolumeRecord& r : other) push_back(r);
  }
  return *this;
}

VolumeList::VolumeList(VolumeList&& other) noexcept
    : items_(std::exchange(other.items_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

VolumeList& VolumeList::operator=(VolumeList&& other) noexcept {
  if (this != &other) {
    // Frees this list's own records before taking the other's storage.
    FreeVolumeList(*this);
    items_ = std::exchange(other.items_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void VolumeList::Grow() {
  // Capacity runs 0, 1, 2, 3, 4, 6, 9, 13, and so on.
  uint32_t step = capacity_ / 2;
  if (step == 0) step = 1;
  uint64_t newCapacity = uint64_t{capacity_} + step;
  uint64_t bytes = newCapacity * sizeof(VolumeRecord);
  if (bytes > UINT32_MAX) std::abort();  // millions of volume records: a programming error
  auto* fresh = static_cast<VolumeRecord*>(AllocMem(static_cast<uint32_t>(bytes), kVolumeListTag));
  for (uint32_t i = 0; i < size_; ++i) {
    // Moving each record passes its table ownership to the new element before the old one is
    // destroyed.
    new (fresh + i) VolumeRecord(std::move(items_[i]));
    items_[i].~VolumeRecord();
  }
  FreeMem(items_);
  items_ = fresh;
  capacity_ = static_cast<uint32_t>(newCapacity);
}

void VolumeList::push_back(const VolumeRecord& record) {
  if (size_ == capacity_) {
    // The source may live inside this list: copy it before the storage moves.
    VolumeRecord copy(record);
    Grow();
    new (items_ + size_) VolumeRecord(std::move(copy));
  } else {
    new (items_ + size_) VolumeRecord(record);
  }
  ++size_;
}

void VolumeList::push_back(VolumeRecord&& record) {
  if (size_ == capacity_) {
    // The record may be an element of this list, so it is moved out before Grow frees the storage.
    VolumeRecord moved(std::move(record));
    Grow();
    new (items_ + size_) VolumeRecord(std::move(moved));
  } else {
    new (items_ + size_) VolumeRecord(std::move(record));
  }
  ++size_;
}

void VolumeList::erase(uint32_t index) {
  if (index >= size_) return;
  // Later records move down one place, taking their ownership with them; the emptied last one is
  // destroyed.
  for (uint32_t i = index; i + 1 < size_; ++i) items_[i] = std::move(items_[i + 1]);
  items_[size_ - 1].~VolumeRecord();
  --size_;
}

void FreeVolumeList(VolumeList& list) {
  // Works on a list that never grew too: a null range destroys nothing.
  DestroyVolumeRange(list.items_, list.items_ + list.size_);
  FreeMem(list.items_);
  list.items_ = nullptr;
  list.size_ = 0;
  list.capacity_ = 0;
}

void DestroyVolumeRange(VolumeRecord* first, VolumeRecord* last) {
  // A null start means an empty list, so nothing is destroyed.
  for (; first && first != last; ++first) first->~VolumeRecord();
}
