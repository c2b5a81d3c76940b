// Runs of exFAT directory entries built in memory for the summary and voting tests: entry sets of
// four entries (File, Stream Extension, two File Name entries) with ascending clusters, a root's
// first entries, and single raw entries.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace exfat_test {

class EntryRun {
 public:
  std::vector<uint8_t> bytes;
  // 2021-03-04 05:06:08 as an exFAT timestamp.
  static constexpr uint32_t kStamp = (41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u;

  // Label "EX", allocation bitmap, up-case table.
  void Root() {
    uint8_t* e = Add(0x83);
    e[1] = 2;
    Put(e + 2, u'E', 2);
    Put(e + 4, u'X', 2);
    Put(Add(0x81) + 20, 2, 4);
    Add(0x82);
  }
  // `entries` entries (a multiple of 4) of file sets named "file number NNNNNN.<ext>".
  void FillFiles(uint32_t entries, uint32_t clusterBytes, const std::u16string& ext = u"txt") {
    if (entries % 4 != 0) throw std::invalid_argument("sets have four entries");
    for (uint32_t i = 0; i < entries / 4; ++i) {
      std::u16string name = u"file number ";
      const std::string n = std::to_string(1000000 + i).substr(1);
      name += std::u16string(n.begin(), n.end()) + u"." + ext;
      Set(name, false, false, next_++, clusterBytes / 2);
    }
  }
  // One set: a folder or a file, deleted or not.
  void Set(const std::u16string& name, bool folder, bool deleted, uint32_t cluster, uint64_t size,
           uint32_t stamp = kStamp) {
    const uint8_t off = deleted ? 0x80 : 0;
    uint8_t* file = Add(0x85 - off);
    const uint32_t nameEntries = static_cast<uint32_t>((name.size() + 14) / 15);
    file[1] = static_cast<uint8_t>(1 + nameEntries);
    Put(file + 4, folder ? 0x10 : 0x20, 2);
    Put(file + 8, stamp, 4);
    Put(file + 12, stamp, 4);
    uint8_t* stream = Add(0xC0 - off);
    stream[1] = 3;
    stream[3] = static_cast<uint8_t>(name.size());
    Put(stream + 8, size, 8);
    Put(stream + 20, cluster, 4);
    Put(stream + 24, size, 8);
    for (uint32_t k = 0; k < nameEntries; ++k) {
      uint8_t* e = Add(0xC1 - off);
      for (uint32_t i = 0; i < 15 && k * 15 + i < name.size(); ++i) Put(e + 2 + 2 * i, name[k * 15 + i], 2);
    }
  }
  uint8_t* Raw(uint8_t type) { return Add(type); }

 private:
  uint8_t* Add(uint8_t type) {
    bytes.resize(bytes.size() + 32, 0);
    uint8_t* e = &bytes[bytes.size() - 32];
    e[0] = type;
    return e;
  }
  static void Put(uint8_t* p, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  uint32_t next_ = 10;
};

}  // namespace exfat_test
