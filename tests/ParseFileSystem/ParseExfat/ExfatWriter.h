// A small exFAT writer for test fixtures: fills entry sets, the allocation bitmap and FAT chains
// into a volume that mkfs.exfat made, without mounting it (exfatprogs has no offline writer).
// Deterministic: every set carries one fixed time, clusters are taken in ascending order.
//
// Only what fixtures need: files (contiguous with the no-FAT-chain flag, FAT-chained, or
// FAT-chained in two fragments), folders of a fixed number of clusters, a root that grows through
// its FAT chain, and deletion the way exFAT drivers do it (in-use bits cleared, clusters freed in
// the bitmap, cluster numbers and lengths kept).
#pragma once

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/WholeFile.h"

class ExfatWriter {
 public:
  enum class Layout { kContiguous, kFatChain, kFragmented };
  using DirId = size_t;
  // Where an entry set was written.
  struct SetPos {
    DirId dir = 0;
    uint32_t firstEntry = 0;
    uint32_t entryCount = 0;
    std::vector<uint32_t> clusters;
  };
  // 2021-03-04 05:06:08 as an exFAT timestamp.
  static constexpr uint32_t kStamp = (41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u;

  bool Load(const std::string& path) {
    path_ = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    image_ = SlurpStream<std::vector<uint8_t>>(in);
    if (image_.size() < 512 || std::memcmp(&image_[3], "EXFAT", 5) != 0) return false;
    fatOffset_ = Get32(80);
    heapOffset_ = Get32(88);
    clusterCount_ = Get32(92);
    const uint32_t root = Get32(96);
    sectorBytes_ = 1u << std::min<uint8_t>(image_[108], 12);  // 512 to 4096-byte sectors
    spc_ = 1u << image_[109];
    clusterBytes_ = spc_ * sectorBytes_;
    dirs_.push_back({{root}, 0, true});
    // The root begins with the label, bitmap and up-case entries; sets go after them.
    const uint8_t* e = Cluster(root);
    while (dirs_[0].nextEntry < clusterBytes_ / 32 && e[32 * dirs_[0].nextEntry] != 0) {
      if (e[32 * dirs_[0].nextEntry] == 0x81) bitmapCluster_ = GetAt(e + 32 * dirs_[0].nextEntry + 20);
      ++dirs_[0].nextEntry;
    }
    if (bitmapCluster_ < 2) return false;
    // Clusters mkfs used stay used.
    for (uint32_t c = 2; c < clusterCount_ + 2; ++c) {
      if (IsUsed(c)) cursor_ = c + 1;
    }
    return true;
  }

  bool Save() const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image_.data()), static_cast<std::streamsize>(image_.size()));
    return static_cast<bool>(out);
  }

  DirId Root() const { return 0; }
  uint32_t ClusterBytes() const { return clusterBytes_; }

  SetPos AddFile(DirId parent, const std::u16string& name, const std::vector<uint8_t>& data,
                 Layout layout = Layout::kContiguous) {
    const uint32_t n = static_cast<uint32_t>((data.size() + clusterBytes_ - 1) / clusterBytes_);
    std::vector<uint32_t> clusters = Allocate(n, layout);
    for (size_t i = 0; i < clusters.size(); ++i) {
      const size_t from = i * clusterBytes_;
      const size_t len = std::min<size_t>(clusterBytes_, data.size() - from);
      std::memcpy(Cluster(clusters[i]), data.data() + from, len);
    }
    if (layout != Layout::kContiguous) Chain(clusters);
    const uint8_t flags = clusters.empty() ? 0x01 : (layout == Layout::kContiguous ? 0x03 : 0x01);
    SetPos pos = WriteSet(parent, name, 0x20, flags, clusters.empty() ? 0 : clusters[0], data.size());
    pos.clusters = clusters;
    return pos;
  }

  // A file of at most one cluster at a given free cluster: a file written after a deletion that
  // took one of the freed clusters.
  SetPos AddFileAtCluster(DirId parent, const std::u16string& name, const std::vector<uint8_t>& data,
                          uint32_t cluster) {
    if (IsUsed(cluster) || data.size() > clusterBytes_) throw std::runtime_error("cluster in use or file too large");
    SetUsed(cluster, true);
    std::memset(Cluster(cluster), 0, clusterBytes_);
    std::memcpy(Cluster(cluster), data.data(), data.size());
    SetPos pos = WriteSet(parent, name, 0x20, 0x03, cluster, data.size());
    pos.clusters = {cluster};
    return pos;
  }

  // A folder of `clusters` contiguous clusters (no FAT chain), empty.
  DirId AddDir(DirId parent, const std::u16string& name, uint32_t clusters = 1, SetPos* where = nullptr) {
    std::vector<uint32_t> run = Allocate(clusters, Layout::kContiguous);
    SetPos pos = WriteSet(parent, name, 0x10, 0x03, run[0], uint64_t{clusters} * clusterBytes_);
    pos.clusters = run;
    if (where) *where = pos;
    dirs_.push_back({run, 0, false});
    return dirs_.size() - 1;
  }

  // Clears the in-use bit of every entry of the set and frees its clusters in the bitmap; the
  // FAT chain, the first cluster and the lengths stay.
  void Delete(const SetPos& pos) {
    for (uint32_t i = 0; i < pos.entryCount; ++i) Entry(pos.dir, pos.firstEntry + i)[0] &= 0x7F;
    for (uint32_t c : pos.clusters) SetUsed(c, false);
  }

  uint8_t* Entry(DirId dir, uint32_t index) {
    Dir& d = dirs_[dir];
    const uint32_t perCluster = clusterBytes_ / 32;
    return Cluster(d.clusters[index / perCluster]) + 32 * (index % perCluster);
  }

  // The standard set checksum over 32 x count bytes, bytes 2 and 3 of the first entry skipped.
  static uint16_t SetChecksum(const uint8_t* entries, uint32_t count) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i < 32 * count; ++i) {
      if (i == 2 || i == 3) continue;
      sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + entries[i]);
    }
    return sum;
  }

 private:
  struct Dir {
    std::vector<uint32_t> clusters;
    uint32_t nextEntry = 0;
    bool grows = false;  // the root grows through its FAT chain
  };

  uint32_t Get32(size_t at) const { return GetAt(&image_[at]); }
  static uint32_t GetAt(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
  }
  static void PutAt(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  uint8_t* Cluster(uint32_t c) { return &image_[(uint64_t{heapOffset_} + uint64_t{c - 2} * spc_) * sectorBytes_]; }
  uint8_t* Fat(uint32_t c) { return &image_[uint64_t{fatOffset_} * sectorBytes_ + 4 * uint64_t{c}]; }
  uint8_t* BitmapByte(uint32_t c) { return Cluster(bitmapCluster_) + (c - 2) / 8; }
  bool IsUsed(uint32_t c) { return (*BitmapByte(c) >> ((c - 2) % 8)) & 1; }
  void SetUsed(uint32_t c, bool used) {
    const uint8_t bit = static_cast<uint8_t>(1u << ((c - 2) % 8));
    *BitmapByte(c) = used ? (*BitmapByte(c) | bit) : (*BitmapByte(c) & ~bit);
  }

  // n clusters from the cursor; a fragmented file leaves a two-cluster hole after its first half.
  std::vector<uint32_t> Allocate(uint32_t n, Layout layout) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < n; ++i) {
      if (layout == Layout::kFragmented && i == n / 2 && i > 0) cursor_ += 2;
      while (IsUsed(cursor_)) ++cursor_;
      if (cursor_ >= clusterCount_ + 2) return out;
      SetUsed(cursor_, true);
      std::memset(Cluster(cursor_), 0, clusterBytes_);
      out.push_back(cursor_++);
    }
    return out;
  }
  void Chain(const std::vector<uint32_t>& clusters) {
    for (size_t i = 0; i < clusters.size(); ++i)
      PutAt(Fat(clusters[i]), i + 1 < clusters.size() ? clusters[i + 1] : 0xFFFFFFFFu, 4);
  }

  // The next free entry of a folder; the root takes another cluster when it is full.
  uint32_t TakeEntries(DirId dir, uint32_t count) {
    Dir& d = dirs_[dir];
    const uint32_t perCluster = clusterBytes_ / 32;
    while (d.nextEntry + count > d.clusters.size() * perCluster) {
      if (!d.grows) throw std::runtime_error("fixture folder full");
      const std::vector<uint32_t> more = Allocate(1, Layout::kContiguous);
      PutAt(Fat(d.clusters.back()), more.at(0), 4);
      PutAt(Fat(more[0]), 0xFFFFFFFFu, 4);
      d.clusters.push_back(more[0]);
    }
    const uint32_t first = d.nextEntry;
    d.nextEntry += count;
    return first;
  }

  static char16_t UpCase(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    return c;
  }

  SetPos WriteSet(DirId dir, const std::u16string& name, uint16_t attributes, uint8_t flags, uint32_t firstCluster,
                  uint64_t length) {
    const uint32_t nameEntries = static_cast<uint32_t>((name.size() + 14) / 15);
    const uint32_t count = 2 + nameEntries;
    const uint32_t first = TakeEntries(dir, count);
    std::vector<uint8_t> set(32 * count, 0);
    uint8_t* file = set.data();
    file[0] = 0x85;
    file[1] = static_cast<uint8_t>(count - 1);
    PutAt(file + 4, attributes, 2);
    PutAt(file + 8, kStamp, 4);
    PutAt(file + 12, kStamp, 4);
    PutAt(file + 16, kStamp, 4);
    uint8_t* stream = set.data() + 32;
    stream[0] = 0xC0;
    stream[1] = flags;
    stream[3] = static_cast<uint8_t>(name.size());
    uint16_t hash = 0;
    for (char16_t c : name) {
      const char16_t u = UpCase(c);
      for (uint8_t b : {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)})
        hash = static_cast<uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + b);
    }
    PutAt(stream + 4, hash, 2);
    PutAt(stream + 8, length, 8);
    PutAt(stream + 20, firstCluster, 4);
    PutAt(stream + 24, length, 8);
    for (uint32_t k = 0; k < nameEntries; ++k) {
      uint8_t* e = set.data() + 32 * (2 + k);
      e[0] = 0xC1;
      for (uint32_t i = 0; i < 15 && k * 15 + i < name.size(); ++i) PutAt(e + 2 + 2 * i, name[k * 15 + i], 2);
    }
    PutAt(file + 2, SetChecksum(set.data(), count), 2);
    for (uint32_t i = 0; i < count; ++i) std::memcpy(Entry(dir, first + i), set.data() + 32 * i, 32);
    SetPos pos;
    pos.dir = dir;
    pos.firstEntry = first;
    pos.entryCount = count;
    return pos;
  }

  std::string path_;
  std::vector<uint8_t> image_;
  uint32_t fatOffset_ = 0;
  uint32_t heapOffset_ = 0;
  uint32_t clusterCount_ = 0;
  uint32_t sectorBytes_ = 512;
  uint32_t spc_ = 0;
  uint32_t clusterBytes_ = 0;
  uint32_t bitmapCluster_ = 0;
  uint32_t cursor_ = 2;
  std::vector<Dir> dirs_;
};
