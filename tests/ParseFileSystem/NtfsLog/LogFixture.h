// Builds $LogFile images for tests: two restart pages, two buffer pages, then RCRD pages holding
// the records given, packed one after another the way NTFS writes them (a record that does not fit
// the rest of a page continues after the next page's header). Update sequences are applied.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class LogFixture {
 public:
  // Size of every page of the image, restart pages included; ApplyUsa treats it as eight 512-byte
  // sectors.
  static constexpr uint32_t kPage = 4096;
  // Offset of the first record byte in each RCRD page; the header's update sequence array at 0x28
  // has nine 2-byte entries and so ends at 0x3A, below this.
  static constexpr uint32_t kDataStart = 64;

  // The image starts as all 0xFF bytes, so pages that no record reaches keep that fill in the
  // finished log.
  explicit LogFixture(uint32_t logBytes = 2u << 20) : log_(logBytes, 0xFF) {
    uint32_t bits = 0;
    // bits counts the significant bits of the size: 2 MiB (2^21) gives 22, so seqBits_ becomes 45.
    for (uint64_t v = logBytes; v; v >>= 1) ++bits;
    seqBits_ = 67 - bits;
    // Records begin at the data start of page 4, after two restart pages (0, 1) and two buffer
    // pages (2, 3).
    pos_ = 4 * kPage + kDataStart;
  }

  // The content of one log record: Add lays the ops, the redo and undo placement and the target
  // fields into the client header at offsets 48 to 87.
  struct Record {
    uint16_t redoOp = 0;
    uint16_t undoOp = 0;
    std::vector<uint8_t> redo;
    std::vector<uint8_t> undo;
    uint64_t targetVcn = 0;
    uint16_t clusterBlockOffset = 0;
    uint16_t recordOffset = 0;
    uint16_t attributeOffset = 0;
    uint64_t firstLcn = 0;
    uint64_t previousLsn = 0;
    uint32_t transaction = 0x18;
  };

  // Sets sequence number 1 in the top seqBits_ bits and stores the byte offset in 8-byte units
  // below them; with seqBits_ 45 the offset 16448 becomes (1 << 19) | 2056.
  uint64_t LsnAt(uint64_t offset) const { return (uint64_t{1} << (64 - seqBits_)) | (offset >> 3); }

  // Appends a record; returns its LSN. skipTo moves to an offset in the current page first (to
  // make a record cross a page).
  uint64_t Add(const Record& r, uint32_t skipTo = 0) {
    if (skipTo) Pad(skipTo);
    const uint32_t redoAt = 40;
    // Redo bytes start 40 bytes into the client data, after its header, and undo follows at the
    // next 8-byte boundary; a record with no redo or undo is 48 + 40 = 88 bytes.
    const uint32_t undoAt = redoAt + Round8(static_cast<uint32_t>(r.redo.size()));
    const uint32_t clientLength = Round8(undoAt + static_cast<uint32_t>(r.undo.size()));
    std::vector<uint8_t> rec(48 + clientLength, 0);
    // Where the record starts (a record never starts in the last 48 bytes of a page's data).
    if (pos_ % kPage + 48 > kPage) pos_ = (pos_ / kPage + 1) * kPage + kDataStart;
    // A position inside a page header, such as exactly on a page boundary after a page was filled,
    // moves up to that page's data start.
    if (pos_ % kPage < kDataStart) pos_ = pos_ / kPage * kPage + kDataStart;
    const uint64_t lsn = LsnAt(pos_);
    Put64(rec, 0, lsn);
    Put64(rec, 8, r.previousLsn);
    Put64(rec, 16, r.previousLsn);
    Put32(rec, 24, clientLength);
    Put32(rec, 32, 1);  // standard record
    Put32(rec, 36, r.transaction);
    Put16(rec, 48, r.redoOp);
    Put16(rec, 50, r.undoOp);
    Put16(rec, 52, static_cast<uint16_t>(redoAt));
    Put16(rec, 54, static_cast<uint16_t>(r.redo.size()));
    // With no undo bytes the undo offset points at the redo data, with length 0.
    Put16(rec, 56, static_cast<uint16_t>(r.undo.empty() ? redoAt : undoAt));
    Put16(rec, 58, static_cast<uint16_t>(r.undo.size()));
    Put16(rec, 62, 1);  // one LCN follows
    Put16(rec, 64, r.recordOffset);
    Put16(rec, 66, r.attributeOffset);
    Put16(rec, 68, r.clusterBlockOffset);
    Put64(rec, 72, r.targetVcn);
    Put64(rec, 80, r.firstLcn);
    std::copy(r.redo.begin(), r.redo.end(), rec.begin() + 48 + redoAt);
    std::copy(r.undo.begin(), r.undo.end(), rec.begin() + 48 + undoAt);
    // Decided before copying, so the multi-page flag at offset 40 is part of the bytes that reach
    // the image.
    const bool crosses = pos_ % kPage + rec.size() > kPage;
    if (crosses) Put16(rec, 40, 1);  // multi-page record
    // Copy into pages.
    uint32_t done = 0;
    const uint32_t startPage = static_cast<uint32_t>(pos_ / kPage);
    NotePageStart(startPage, lsn, static_cast<uint32_t>(pos_ % kPage));
    // Each pass copies what fits in the current page and skips the next page's 64-byte header
    // while bytes remain; 200 bytes at offset 4000 put 96 there and 104 at offset 64 of the next
    // page, ending at 168.
    while (done < rec.size()) {
      const uint32_t room = kPage - static_cast<uint32_t>(pos_ % kPage);
      const uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(rec.size()) - done);
      std::memcpy(log_.data() + pos_, rec.data() + done, n);
      done += n;
      pos_ += n;
      if (done < rec.size()) pos_ += kDataStart;  // continues after the next page's header
    }
    // pos_ - 1 is the record's last byte, so a record ending exactly at a page end belongs to that
    // page, whose endOffset is then kPage rather than 0.
    const uint32_t endPage = static_cast<uint32_t>((pos_ - 1) / kPage);
    pages_.resize(std::max<size_t>(pages_.size(), endPage + 1));
    pages_[endPage].lastEndLsn = lsn;
    pages_[endPage].endOffset = static_cast<uint32_t>(pos_ % kPage == 0 ? kPage : pos_ % kPage);
    // Pages the record only continues onto are marked used here; NotePageStart marked the start
    // page.
    for (uint32_t p = startPage + 1; p <= endPage; ++p) pages_[p].used = true;
    lastLsn_ = lsn;
    return lsn;
  }

  // The finished log: page headers, restart pages and update sequences.
  std::vector<uint8_t> Finish() {
    // Finish belongs after every Add: the restart pages take lastLsn_ and the page headers take
    // pages_ as they stand at this point.
    std::vector<uint8_t> out = log_;
    for (uint32_t p = 0; p < 2; ++p) WriteRestart(out, p);
    for (uint32_t p = 2; p < out.size() / kPage; ++p) {
      const bool used = p < pages_.size() && pages_[p].used;
      // Buffer pages 2 and 3 get a header even without records, zeroed first; unused later pages
      // keep the 0xFF fill.
      if (!used && p >= 4) continue;
      uint8_t* page = out.data() + size_t{p} * kPage;
      if (!used) std::memset(page, 0, kPage);
      std::memcpy(page, "RCRD", 4);
      Put16(page, 4, 0x28);
      Put16(page, 6, 9);
      const PageInfo info = p < pages_.size() ? pages_[p] : PageInfo{};
      Put64(page, 8, info.lastLsn);
      // Flag 1 only on a page where some record ends.
      Put32(page, 16, info.lastEndLsn ? 1 : 0);
      Put16(page, 20, 1);
      Put16(page, 22, 1);
      // The last record spills into the next page: the next-record offset names its start.
      const bool spills = info.lastLsn > info.lastEndLsn;
      Put16(page, 24, static_cast<uint16_t>(spills ? info.lastStart : info.endOffset));
      Put64(page, 32, info.lastEndLsn);
      // Runs last, over the finished header and data, so the sector tails it saves are the final
      // bytes.
      ApplyUsa(page, 0x28);
    }
    return out;
  }

  // Fills the current page up to offset `to` with one no-op record (of at least 88 bytes).
  void Pad(uint32_t to) {
    const uint32_t at = static_cast<uint32_t>(pos_ % kPage);
    // Fewer than 88 bytes up to `to` cannot hold the smallest record, so nothing is written and
    // the next record goes at the current position.
    if (to < at + 88) return;
    Record noop;
    // The redo length makes the record end exactly at `to` when to - at is a multiple of 8: at 64
    // and to 4000 give 3848 redo bytes and a 3936-byte record; otherwise rounding carries it past.
    noop.redo.assign(to - at - 88, 0);
    Add(noop);
  }

  // A USN_RECORD_V2 of the change journal.
  static std::vector<uint8_t> UsnRecord(uint32_t record, uint32_t parent, uint64_t usn, uint32_t reason,
                                        const std::u16string& name) {
    // The 60-byte fixed part plus the UTF-16 name, rounded up to 8: a 5-character name gives 70,
    // so 72.
    const uint32_t length = (60 + 2 * static_cast<uint32_t>(name.size()) + 7) & ~7u;
    std::vector<uint8_t> r(length, 0);
    Put32(r, 0, length);
    Put16(r, 4, 2);
    // File references carry sequence number 1 in their top 16 bits.
    Put64(r, 8, record | (uint64_t{1} << 48));
    Put64(r, 16, parent | (uint64_t{1} << 48));
    Put64(r, 24, usn);
    Put32(r, 40, reason);
    Put16(r, 56, static_cast<uint16_t>(2 * name.size()));
    Put16(r, 58, 60);
    for (size_t i = 0; i < name.size(); ++i) Put16(r, 60 + 2 * i, name[i]);
    return r;
  }

  // An index entry whose key is a $FILE_NAME (the redo data of AddIndexEntry*).
  static std::vector<uint8_t> IndexEntry(uint32_t record, uint32_t parent, const std::u16string& name, uint64_t size,
                                         bool folder, uint8_t nameSpace = 1) {
    std::vector<uint8_t> e(82 + 2 * name.size() + 6, 0);
    // The 16-byte entry head holds only the file reference; the $FILE_NAME key starts at 16,
    // putting its parent, size, flags, name length and name at 16, 64, 72, 80 and 82.
    Put64(e, 0, record | (uint64_t{1} << 48));
    Put64(e, 16, parent | (uint64_t{1} << 48));
    Put64(e, 24, 132593079680000000ULL);
    Put64(e, 32, 133017450120000000ULL);
    Put64(e, 64, size);
    Put32(e, 72, folder ? 0x10000000 : 0x20);
    e[80] = static_cast<uint8_t>(name.size());
    e[81] = nameSpace;
    for (size_t i = 0; i < name.size(); ++i) Put16(e, 82 + 2 * i, name[i]);
    return e;
  }

  // A record of the operation on MFT record `record` (4096-byte clusters).
  static Record OnMftRecord(uint16_t redoOp, uint16_t undoOp, uint32_t record, std::vector<uint8_t> redo,
                            std::vector<uint8_t> undo = {}) {
    Record r;
    r.redoOp = redoOp;
    r.undoOp = undoOp;
    r.redo = std::move(redo);
    r.undo = std::move(undo);
    // Four 1024-byte MFT records per 4096-byte cluster, the offset counted in 512-byte blocks:
    // record 41 is VCN 10, block offset 2.
    r.targetVcn = record / 4;
    r.clusterBlockOffset = static_cast<uint16_t>((record % 4) * 2);
    return r;
  }

  uint64_t LastLsn() const { return lastLsn_; }

  static void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { Put16(v.data(), at, x); }
  static void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { Put32(v.data(), at, x); }
  static void Put64(std::vector<uint8_t>& v, size_t at, uint64_t x) { Put64(v.data(), at, x); }
  // Every Put helper writes little-endian, low byte first.
  static void Put16(uint8_t* v, size_t at, uint16_t x) { for (int i = 0; i < 2; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i)); }
  static void Put32(uint8_t* v, size_t at, uint32_t x) { for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i)); }
  static void Put64(uint8_t* v, size_t at, uint64_t x) { for (int i = 0; i < 8; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i)); }

 private:
  // Per-page state that Add gathers and Finish turns into the RCRD header.
  struct PageInfo {
    bool used = false;
    // LSN of the last record that starts on the page; lastStart is its offset there.
    uint64_t lastLsn = 0;
    // LSN of the last record that ends on the page, 0 if none does.
    uint64_t lastEndLsn = 0;
    uint32_t lastStart = 0;
    uint32_t endOffset = 0;
  };

  static uint32_t Round8(uint32_t n) { return (n + 7) & ~7u; }

  void NotePageStart(uint32_t page, uint64_t lsn, uint32_t offset) {
    pages_.resize(std::max<size_t>(pages_.size(), page + 1));
    pages_[page].used = true;
    pages_[page].lastLsn = lsn;
    pages_[page].lastStart = offset;
  }

  static void ApplyUsa(uint8_t* page, uint32_t usa) {
    const uint16_t sequence = 3;
    // Writes sequence 3 at the array head, then moves each sector's final two bytes into the array
    // and stamps 3 in their place, so a reader can check and restore them.
    Put16(page, usa, sequence);
    for (uint32_t i = 0; i < 8; ++i) {
      uint8_t* tail = page + (i + 1) * 512 - 2;
      page[usa + 2 + 2 * i] = tail[0];
      page[usa + 3 + 2 * i] = tail[1];
      Put16(tail, 0, sequence);
    }
  }

  // Pages 0 and 1 get identical content: the log's size, sequence bits and last LSN, and one
  // client whose two LSNs both point at the first data slot of page 4.
  void WriteRestart(std::vector<uint8_t>& out, uint32_t p) {
    uint8_t* page = out.data() + size_t{p} * kPage;
    std::memset(page, 0, kPage);
    std::memcpy(page, "RSTR", 4);
    Put16(page, 4, 0x1E);
    Put16(page, 6, 9);
    Put32(page, 16, kPage);
    Put32(page, 20, kPage);
    Put16(page, 24, 0x30);
    Put16(page, 26, 1);
    Put16(page, 28, 1);
    uint8_t* area = page + 0x30;
    Put64(area, 0, lastLsn_);
    Put16(area, 8, 1);
    Put16(area, 10, 0xFFFF);
    Put16(area, 12, 0);
    Put16(area, 14, 0);
    Put32(area, 16, seqBits_);
    Put16(area, 20, 0xD0);
    Put16(area, 22, 0x30);
    Put64(area, 24, log_.size());
    Put32(area, 32, 0);
    Put16(area, 36, 0x30);
    Put16(area, 38, 0x40);
    Put32(area, 40, 1);
    uint8_t* client = area + 0x30;
    Put64(client, 0, LsnAt(4 * kPage + kDataStart));
    Put64(client, 8, LsnAt(4 * kPage + kDataStart));
    Put16(client, 16, 0xFFFF);
    Put16(client, 18, 0xFFFF);
    Put16(client, 20, 1);
    Put32(client, 28, 8);
    const char16_t name[] = u"NTFS";
    for (int i = 0; i < 4; ++i) Put16(client, 32 + 2 * i, name[i]);
    ApplyUsa(page, 0x1E);
  }

  std::vector<uint8_t> log_;
  // Indexed by page number and grown on demand by Add.
  std::vector<PageInfo> pages_;
  uint32_t seqBits_ = 0;
  // Byte offset in log_ where the next record's bytes go.
  uint64_t pos_ = 0;
  uint64_t lastLsn_ = 0;
};
