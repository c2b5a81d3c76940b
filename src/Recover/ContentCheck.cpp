#include "Recover/ContentCheck.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "Carve/Formats/BeBytes.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"

namespace {

uint32_t Crc(uint32_t crc, const uint8_t* bytes, size_t count) {
  // zlib takes an unsigned int of bytes at a time.
  while (count != 0) {
    const uInt n = static_cast<uInt>(std::min<size_t>(count, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, bytes, n));
    bytes += n;
    count -= n;
  }
  return crc;
}

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kZipLocal = 0x04034b50;
constexpr uint32_t kZipDescriptor = 0x08074b50;
constexpr uint32_t kZipCentral = 0x02014b50;
constexpr uint32_t kZip64End = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kZipEnd = 0x06054b50;
constexpr uint32_t kNoSize32 = 0xFFFFFFFF;

}  // namespace

// A parser takes the bytes as they come. Structures of a known length are gathered in `head`
// (Need) and handled whole; the data of a ZIP entry or a PNG chunk streams through.
struct ContentCheck::Parser {
  virtual ~Parser() = default;
  // False once the bytes broke a check: nothing more is looked at.
  virtual bool Take(const uint8_t* bytes, size_t count) = 0;
  // True when the file ended where its format says it ends.
  virtual bool Closed() const = 0;

 protected:
  std::vector<uint8_t> head;
  size_t want = 0;
  void Need(size_t n) {
    head.clear();
    want = n;
  }
  // Gathers into head up to `want` bytes; true once it holds them.
  bool Gather(const uint8_t*& bytes, size_t& count) {
    const size_t n = std::min(count, want - head.size());
    head.insert(head.end(), bytes, bytes + n);
    bytes += n;
    count -= n;
    return head.size() == want;
  }
};

namespace {

class PngParser : public ContentCheck::Parser {
 public:
  PngParser() { Need(8); }
  bool Take(const uint8_t* bytes, size_t count) override {
    while (count != 0 && !bad_) {
      switch (state_) {
        case kSignature:
          if (!Gather(bytes, count)) break;
          if (std::memcmp(head.data(), kPngSignature, 8) != 0) return Fail();
          state_ = kChunkHead;
          Need(8);
          break;
        case kChunkHead:
          if (!Gather(bytes, count)) break;
          left_ = LoadBe32(head.data());
          if (left_ > 0x7FFFFFFF) return Fail();
          iend_ = std::memcmp(head.data() + 4, "IEND", 4) == 0;
          crc_ = Crc(crc32(0, nullptr, 0), head.data() + 4, 4);
          state_ = kChunkData;
          break;
        case kChunkData: {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(count, left_));
          crc_ = Crc(crc_, bytes, n);
          bytes += n;
          count -= n;
          left_ -= n;
          if (left_ == 0) {
            state_ = kChunkCrc;
            Need(4);
          }
          break;
        }
        case kChunkCrc:
          if (!Gather(bytes, count)) break;
          if (LoadBe32(head.data()) != crc_) return Fail();
          state_ = iend_ ? kDone : kChunkHead;
          Need(8);
          break;
        case kDone:
          return Fail();  // bytes after IEND
      }
    }
    // A chunk of no data ends with no byte left to take.
    if (state_ == kChunkData && left_ == 0) {
      state_ = kChunkCrc;
      Need(4);
    }
    return !bad_;
  }
  bool Closed() const override { return !bad_ && state_ == kDone; }

 private:
  bool Fail() {
    bad_ = true;
    return false;
  }
  enum State { kSignature, kChunkHead, kChunkData, kChunkCrc, kDone } state_ = kSignature;
  uint64_t left_ = 0;
  uint32_t crc_ = 0;
  bool iend_ = false;
  bool bad_ = false;
};

class ZipParser : public ContentCheck::Parser {
 public:
  ZipParser() { Need(4); }
  ~ZipParser() override {
    if (inflating_) inflateEnd(&z_);
  }
  bool Take(const uint8_t* bytes, size_t count) override {
    while (count != 0 && !bad_) {
      const uint64_t before = count;
      switch (state_) {
        case kSignature:
          if (head.empty()) recordStart_ = at_;
          if (Gather(bytes, count)) StartRecord(LoadLe32(head.data()));
          break;
        case kLocal:
          if (Gather(bytes, count)) LocalFixed();
          break;
        case kLocalNames:
          if (Gather(bytes, count)) LocalNames();
          break;
        case kStored:
          Stored(bytes, count);
          break;
        case kDeflated:
          Deflated(bytes, count);
          break;
        case kDescriptor:
          if (Gather(bytes, count)) Descriptor();
          break;
        case kCentral:
          if (Gather(bytes, count)) CentralFixed();
          break;
        case kCentralNames:
          if (Gather(bytes, count)) CentralNames();
          break;
        case kZip64Record:
          if (Gather(bytes, count)) {
            skip_ = LoadLe64(head.data());
            state_ = kSkip;
          }
          break;
        case kSkip: {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(count, skip_));
          bytes += n;
          count -= n;
          skip_ -= n;
          if (skip_ == 0) Expect(kSignature, 4);
          break;
        }
        case kEnd:
          if (Gather(bytes, count)) EndRecord();
          break;
        case kEndComment:
          if (Gather(bytes, count)) state_ = kDone;
          break;
        case kDone:
          return Fail();  // bytes after the end record
      }
      at_ += before - count;
    }
    if (!bad_ && state_ == kSkip && skip_ == 0) Expect(kSignature, 4);
    return !bad_;
  }
  bool Closed() const override { return !bad_ && state_ == kDone; }

 private:
  enum State {
    kSignature, kLocal, kLocalNames, kStored, kDeflated, kDescriptor, kCentral, kCentralNames,
    kZip64Record, kSkip, kEnd, kEndComment, kDone
  };
  // What a local entry gave, for the central directory to agree with.
  struct Entry {
    uint64_t offset = 0;
    uint32_t crc = 0;
    uint64_t packed = 0;
    uint64_t size = 0;
    uint32_t nameCrc = 0;
    // Version needed, flags, method, time and date: the same in both headers.
    uint8_t fixed[10] = {};
  };

  bool Fail() {
    bad_ = true;
    return false;
  }
  void Expect(State s, size_t n) {
    state_ = s;
    Need(n);
  }

  void StartRecord(uint32_t signature) {
    if (signature == kZipLocal && !inCentral_) {
      Expect(kLocal, 26);
    } else if (signature == kZipCentral) {
      if (!inCentral_) centralAt_ = recordStart_;
      inCentral_ = true;
      Expect(kCentral, 42);
    } else if (signature == kZip64End && inCentral_) {
      Expect(kZip64Record, 8);
    } else if (signature == kZip64Locator && inCentral_) {
      state_ = kSkip;
      skip_ = 16;
    } else if (signature == kZipEnd) {
      Expect(kEnd, 18);
    } else {
      Fail();  // bytes no record explains
    }
  }

  // The ZIP64 field among a header's extra fields gives, in this order, the size, the packed size
  // and (in a central header) the offset whose 32-bit fields are full. True when it is there.
  static bool ReadZip64Extra(const uint8_t* e, size_t length, Entry& entry, bool withOffset) {
    for (size_t at = 0; at + 4 <= length;) {
      const size_t end = at + 4 + LoadLe16(e + at + 2);
      if (end > length) break;
      if (LoadLe16(e + at) == 0x0001) {
        size_t p = at + 4;
        for (uint64_t* field : {&entry.size, &entry.packed, withOffset ? &entry.offset : nullptr}) {
          if (field && *field == kNoSize32 && p + 8 <= end) {
            *field = LoadLe64(e + p);
            p += 8;
          }
        }
        return true;
      }
      at = end;
    }
    return false;
  }

  // The 26 bytes after a local header's signature.
  void LocalFixed() {
    const uint8_t* h = head.data();
    cur_ = Entry{};
    cur_.offset = recordStart_;
    std::memcpy(cur_.fixed, h, sizeof cur_.fixed);
    flags_ = LoadLe16(h + 2);
    method_ = LoadLe16(h + 4);
    cur_.crc = LoadLe32(h + 10);
    cur_.packed = LoadLe32(h + 14);
    cur_.size = LoadLe32(h + 18);
    nameLength_ = LoadLe16(h + 22);
    // Encrypted entries, and methods other than stored and deflated, are not checked here.
    if ((flags_ & 0x0041) != 0 || (method_ != 0 && method_ != 8)) {
      Fail();
      return;
    }
    extraLength_ = LoadLe16(h + 24);
    Expect(kLocalNames, nameLength_ + extraLength_);
  }

  void LocalNames() {
    cur_.nameCrc = Crc(0, head.data(), nameLength_);
    zip64_ = ReadZip64Extra(head.data() + nameLength_, extraLength_, cur_, false);
    described_ = (flags_ & 0x0008) != 0;
    crc_ = crc32(0, nullptr, 0);
    out_ = 0;
    in_ = 0;
    if (method_ == 0) {
      // A stored entry whose sizes wait in a data descriptor has no end to find.
      if (described_) {
        Fail();
        return;
      }
      left_ = cur_.packed;
      state_ = kStored;
      if (left_ == 0) EndData();
      return;
    }
    if (!inflating_) {
      std::memset(&z_, 0, sizeof z_);
      if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) {
        Fail();
        return;
      }
      inflating_ = true;
    } else if (inflateReset(&z_) != Z_OK) {
      Fail();
      return;
    }
    state_ = kDeflated;
  }

  void Stored(const uint8_t*& bytes, size_t& count) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, left_));
    crc_ = Crc(crc_, bytes, n);
    bytes += n;
    count -= n;
    left_ -= n;
    in_ += n;
    out_ += n;
    if (left_ == 0) EndData();
  }

  void Deflated(const uint8_t*& bytes, size_t& count) {
    // Without a descriptor the header's packed size bounds the stream.
    size_t offer = count;
    if (!described_) offer = static_cast<size_t>(std::min<uint64_t>(count, cur_.packed - std::min(cur_.packed, in_)));
    if (offer == 0) {
      Fail();  // the stream runs past its packed size
      return;
    }
    uint8_t out[32768];
    z_.next_in = const_cast<Bytef*>(bytes);
    z_.avail_in = static_cast<uInt>(std::min<size_t>(offer, 1u << 30));
    const uInt offered = z_.avail_in;
    int rc = Z_OK;
    // On while input is left, or while the output came back full (more may wait inside).
    do {
      z_.next_out = out;
      z_.avail_out = sizeof out;
      rc = inflate(&z_, Z_NO_FLUSH);
      const size_t made = sizeof out - z_.avail_out;
      crc_ = Crc(crc_, out, made);
      out_ += made;
    } while (rc == Z_OK && (z_.avail_in != 0 || z_.avail_out == 0));
    const size_t used = offered - z_.avail_in;
    bytes += used;
    count -= used;
    in_ += used;
    if (rc == Z_STREAM_END) {
      EndData();
    } else if ((rc != Z_OK && rc != Z_BUF_ERROR) || used == 0) {
      Fail();  // damaged, or no progress
    }
  }

  void EndData() {
    if (described_) {
      // crc, packed, size (8 bytes each for ZIP64), maybe after a signature: read its first word.
      descriptorSigned_ = -1;
      Expect(kDescriptor, 4);
      return;
    }
    FinishEntry();
  }

  void Descriptor() {
    if (descriptorSigned_ < 0) {
      descriptorSigned_ = LoadLe32(head.data()) == kZipDescriptor ? 1 : 0;
      const size_t sizes = zip64_ ? 16 : 8;
      const uint32_t first = LoadLe32(head.data());
      Need(descriptorSigned_ ? 4 + sizes : sizes);
      if (!descriptorSigned_) cur_.crc = first;
      return;
    }
    const uint8_t* d = head.data();
    if (descriptorSigned_) {
      cur_.crc = LoadLe32(d);
      d += 4;
    }
    cur_.packed = zip64_ ? LoadLe64(d) : LoadLe32(d);
    cur_.size = zip64_ ? LoadLe64(d + 8) : LoadLe32(d + 4);
    FinishEntry();
  }

  void FinishEntry() {
    if (crc_ != cur_.crc || out_ != cur_.size || in_ != cur_.packed) {
      Fail();
      return;
    }
    entries_.push_back(cur_);
    Expect(kSignature, 4);
  }

  // The 42 bytes after a central header's signature.
  void CentralFixed() {
    const uint8_t* h = head.data();
    central_ = Entry{};
    std::memcpy(central_.fixed, h + 2, sizeof central_.fixed);
    central_.crc = LoadLe32(h + 12);
    central_.packed = LoadLe32(h + 16);
    central_.size = LoadLe32(h + 20);
    nameLength_ = LoadLe16(h + 24);
    central_.offset = LoadLe32(h + 38);
    extraLength_ = LoadLe16(h + 26);
    Expect(kCentralNames, size_t{nameLength_} + extraLength_ + LoadLe16(h + 28));
  }

  void CentralNames() {
    central_.nameCrc = Crc(0, head.data(), nameLength_);
    ReadZip64Extra(head.data() + nameLength_, extraLength_, central_, true);
    // It names the next local entry met, with the same name, CRC and sizes.
    if (listed_ >= entries_.size()) {
      Fail();
      return;
    }
    const Entry& local = entries_[listed_++];
    if (local.offset != central_.offset || local.nameCrc != central_.nameCrc || local.crc != central_.crc ||
        local.packed != central_.packed || local.size != central_.size ||
        std::memcmp(local.fixed, central_.fixed, sizeof local.fixed) != 0) {
      Fail();
      return;
    }
    Expect(kSignature, 4);
  }

  // The 18 bytes after the end record's signature.
  void EndRecord() {
    const uint8_t* h = head.data();
    const uint32_t count = LoadLe16(h + 6);
    const uint64_t offset = LoadLe32(h + 12);
    // One disk; every entry met listed; the directory where the record says.
    if (LoadLe16(h) != 0 || LoadLe16(h + 2) != 0 || listed_ != entries_.size() || entries_.empty() ||
        (count != 0xFFFF && count != entries_.size()) || (offset != kNoSize32 && offset != centralAt_)) {
      Fail();
      return;
    }
    Expect(kEndComment, LoadLe16(h + 16));
    if (want == 0) state_ = kDone;
  }

  State state_ = kSignature;
  bool bad_ = false;
  uint64_t at_ = 0;           // bytes taken
  uint64_t recordStart_ = 0;  // where the record being read began
  uint64_t centralAt_ = 0;
  bool inCentral_ = false;
  uint64_t skip_ = 0;
  uint64_t left_ = 0;
  Entry cur_, central_;
  uint32_t flags_ = 0, method_ = 0, nameLength_ = 0, extraLength_ = 0;
  bool zip64_ = false, described_ = false;
  int descriptorSigned_ = -1;
  uint32_t crc_ = 0;
  uint64_t in_ = 0, out_ = 0;
  std::vector<Entry> entries_;
  size_t listed_ = 0;
  z_stream z_{};
  bool inflating_ = false;
};

}  // namespace

ContentCheck::ContentCheck(uint64_t size) : size_(size) {}

ContentCheck::~ContentCheck() = default;

void ContentCheck::Feed(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  if (fed_ == 0) {
    // The format from the first bytes; a piece holds at least a sector.
    if (count >= 8 && std::memcmp(bytes, kPngSignature, 8) == 0) {
      parser_ = std::make_unique<PngParser>();
    } else if (count >= 4 && LoadLe32(bytes) == kZipLocal) {
      parser_ = std::make_unique<ZipParser>();
    }
  }
  fed_ += count;
  if (parser_ && !parser_->Take(bytes, count)) parser_.reset();
}

bool ContentCheck::Vouched() const { return parser_ && fed_ == size_ && parser_->Closed(); }

bool WantsContentCheck(const FileRecord& record) {
  return (record.flags & kFlagPlaceGuessed) != 0 && (record.flags & kFlagOverwritten) == 0;
}

bool ClearGuessedMarkOnVouch(FoundFileStore& store, uint32_t a, uint32_t n, const ContentCheck& check) {
  if (!check.Vouched()) return false;
  StoreWriteLock lock(store.StoreLock);
  FileRecord* r = ResolveNode(store, a, n);
  if (!r || !WantsContentCheck(*r)) return false;
  r->flags = static_cast<uint16_t>(r->flags & ~kFlagPlaceGuessed);
  return true;
}
