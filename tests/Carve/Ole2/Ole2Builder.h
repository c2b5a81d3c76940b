// Small compound files made in memory for the tests: a header, the FAT, a flat directory, the
// miniFAT and mini stream for streams under 4096 bytes, then the large streams. The layout is
// returned with the bytes so tests can damage one field at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DiskAccess/LeBytes.h"
#include "support/WholeFile.h"

namespace ole2_test {

using Bytes = std::vector<uint8_t>;

// Reads the whole file into memory, so tests can take real documents into the same byte vectors
// the builder makes.
inline Bytes ReadFile(const std::filesystem::path& path) {
  return SlurpFile<Bytes>(path);
}

// A named stream for the builder: streams of 4096 bytes or more go into regular sectors, shorter
// ones into the mini stream, and empty ones get no sectors at all.
struct Stream {
  std::string name;  // ASCII, may begin with \x05
  Bytes bytes;
};

// The built file with the positions tests need to damage it. The FAT, the directory and each
// stream chain are contiguous, so these plain offsets find any entry.
struct Image {
  Bytes bytes;
  uint32_t sectorSize = 512;
  uint32_t fatSector = 0;        // the first FAT sector
  uint32_t firstDirectory = 0;
  std::vector<uint32_t> streamStart;  // first (mini) sector of each stream, in order
  // The header takes the first sectorSize bytes, so sector n starts one sector later. For example,
  // with 512-byte sectors, sector 0 is at byte 512 and sector 3 at 2048.
  size_t SectorOffset(uint32_t sector) const { return (size_t{sector} + 1) * sectorSize; }
  // Byte offset of directory entry i (0 is the root); the directory is contiguous here.
  size_t EntryOffset(uint32_t i) const { return SectorOffset(firstDirectory) + size_t{i} * 128; }
  // All FAT sectors sit together from fatSector, so the 4-byte entry of any sector is a plain
  // multiple of 4 past the first one.
  size_t FatEntryOffset(uint32_t sector) const { return SectorOffset(fatSector) + size_t{sector} * 4; }
};

// Writes each name byte as a UTF-16LE unit, up to 31 of them, and leaves the zero terminator to
// the entry's zero fill. The length field at 64 counts bytes with that terminator: "Book" gives
// 10.
inline void PutName(uint8_t* entry, const std::string& name) {
  for (size_t i = 0; i < name.size() && i < 31; ++i) StoreLe16(entry + 2 * i, static_cast<uint8_t>(name[i]));
  StoreLe16(entry + 64, static_cast<uint16_t>((name.size() + 1) * 2));
}

inline Image BuildOle2(const std::vector<Stream>& streams, uint32_t sectorSize = 512) {
  Image image;
  image.sectorSize = sectorSize;
  const uint32_t perSector = sectorSize / 4;
  auto sectorsFor = [&](size_t bytes) { return static_cast<uint32_t>((bytes + sectorSize - 1) / sectorSize); };

  // Mini stream and miniFAT.
  Bytes mini;
  std::vector<int32_t> miniFat;
  // 0xFFFFFFFE (end of chain) stays as the start of streams that get no mini sectors.
  std::vector<uint32_t> miniStart(streams.size(), 0xFFFFFFFE);
  for (size_t i = 0; i < streams.size(); ++i) {
    const Bytes& b = streams[i].bytes;
    // 4096 is the cutoff also written to the header. Streams at or above it and empty streams are
    // skipped here.
    if (b.size() >= 4096 || b.empty()) continue;
    // Exact, because the mini stream is always padded to whole 64-byte mini sectors.
    const auto first = static_cast<uint32_t>(mini.size() / 64);
    miniStart[i] = first;
    const auto count = static_cast<uint32_t>((b.size() + 63) / 64);
    // Each mini sector points to the next, and the last one gets -2. For example, a 100-byte
    // stream starting at mini sector 0 takes 2 mini sectors and adds entries 1 and -2.
    for (uint32_t k = 0; k < count; ++k) miniFat.push_back(k + 1 < count ? static_cast<int32_t>(first + k + 1) : -2);
    mini.insert(mini.end(), b.begin(), b.end());
    // Pads to the mini-sector boundary so the next stream starts on one.
    mini.resize(size_t{first + count} * 64, 0);
  }
  // Adds one entry for the root, at 128 bytes each: two streams need 384 bytes, which is one
  // 512-byte sector.
  const uint32_t dirSectors = sectorsFor((streams.size() + 1) * 128);
  const uint32_t miniFatSectors = sectorsFor(miniFat.size() * 4);
  const uint32_t miniSectors = sectorsFor(mini.size());
  uint32_t bigSectors = 0;
  for (const Stream& s : streams)
    if (s.bytes.size() >= 4096) bigSectors += sectorsFor(s.bytes.size());
  const uint32_t others = dirSectors + miniFatSectors + miniSectors + bigSectors;
  // The FAT must also hold entries for its own sectors. With 512-byte sectors (128 entries) and
  // 200 other sectors, one FAT sector holds 128 entries but 201 are needed, so the loop stops at 2
  // (256 entries for 202).
  uint32_t fatSectors = 1;
  while (fatSectors * perSector < fatSectors + others) ++fatSectors;

  std::vector<int32_t> fat(size_t{fatSectors} * perSector, -1);
  uint32_t next = 0;
  // Hands out `count` consecutive sectors from `next`. With a mark, every entry gets it; otherwise
  // each entry links to the next sector and the last gets -2. Unused entries stay -1.
  auto chain = [&](uint32_t count, int32_t mark = 0) {
    const uint32_t first = next;
    for (uint32_t k = 0; k < count; ++k)
      fat[first + k] = mark ? mark : (k + 1 < count ? static_cast<int32_t>(first + k + 1) : -2);
    next += count;
    return first;
  };
  // FAT sectors are handed out first, so they take sector 0 onward and are marked -3.
  image.fatSector = chain(fatSectors, -3);
  image.firstDirectory = chain(dirSectors);
  // Without small streams there is no miniFAT or mini stream, and their starts are written as
  // 0xFFFFFFFE.
  const uint32_t miniFatFirst = miniFatSectors ? chain(miniFatSectors) : 0xFFFFFFFE;
  const uint32_t miniFirst = miniSectors ? chain(miniSectors) : 0xFFFFFFFE;
  std::vector<uint32_t> start(streams.size());
  for (size_t i = 0; i < streams.size(); ++i)
    start[i] = streams[i].bytes.size() >= 4096 ? chain(sectorsFor(streams[i].bytes.size())) : miniStart[i];
  image.streamStart = start;

  Bytes& out = image.bytes;
  // One sector more than those handed out, for the header.
  out.assign(size_t{next + 1} * sectorSize, 0);
  static const uint8_t kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(out.data(), kSig, 8);
  // The header version and shifts follow the sector size: version 4 and shift 12 for 4096,
  // otherwise 3 and 9. The mini sector shift is 6 (64 bytes).
  StoreLe16(&out[24], 0x3E);
  StoreLe16(&out[26], sectorSize == 4096 ? 4 : 3);
  StoreLe16(&out[28], 0xFFFE);
  StoreLe16(&out[30], sectorSize == 4096 ? 12 : 9);
  StoreLe16(&out[32], 6);
  // Only the 4096-byte form stores a directory sector count.
  if (sectorSize == 4096) StoreLe32(&out[40], dirSectors);
  StoreLe32(&out[44], fatSectors);
  StoreLe32(&out[48], image.firstDirectory);
  StoreLe32(&out[56], 4096);
  StoreLe32(&out[60], miniFatFirst);
  StoreLe32(&out[64], miniFatSectors);
  // No DIFAT sectors: every FAT sector is listed in the header's 109 slots.
  StoreLe32(&out[68], 0xFFFFFFFE);
  StoreLe32(&out[72], 0);
  for (uint32_t i = 0; i < 109; ++i) StoreLe32(&out[76 + 4 * i], i < fatSectors ? image.fatSector + i : 0xFFFFFFFF);
  // Written unsigned, so -1, -2 and -3 become 0xFFFFFFFF, 0xFFFFFFFE and 0xFFFFFFFD.
  for (size_t i = 0; i < fat.size(); ++i) StoreLe32(&out[image.SectorOffset(image.fatSector) + 4 * i], static_cast<uint32_t>(fat[i]));
  // A flat directory: the root's child is entry 1, each entry's right sibling the next one.
  auto entry = [&](uint32_t i) { return &out[image.EntryOffset(i)]; };
  // Covers the root and every stream entry. Each entry except the root and the last stream links
  // to the next entry as its right sibling.
  for (uint32_t i = 0; i <= streams.size(); ++i) {
    uint8_t* e = entry(i);
    StoreLe32(e + 68, 0xFFFFFFFF);
    StoreLe32(e + 72, i < streams.size() && i > 0 ? i + 1 : 0xFFFFFFFF);
    StoreLe32(e + 76, 0xFFFFFFFF);
    e[67] = 1;  // black
  }
  // The rest of the last directory sector gets empty links, and its zero fill gives an entry type
  // of 0.
  for (uint32_t i = streams.size() + 1; i < dirSectors * sectorSize / 128; ++i) {
    StoreLe32(entry(i) + 68, 0xFFFFFFFF);
    StoreLe32(entry(i) + 72, 0xFFFFFFFF);
    StoreLe32(entry(i) + 76, 0xFFFFFFFF);
  }
  PutName(entry(0), "Root Entry");
  // Type 5 marks the root. Its start and size, written next, describe the mini stream.
  entry(0)[66] = 5;
  StoreLe32(entry(0) + 76, streams.empty() ? 0xFFFFFFFF : 1);
  StoreLe32(entry(0) + 116, miniFirst);
  StoreLe32(entry(0) + 120, static_cast<uint32_t>(mini.size()));
  for (size_t i = 0; i < streams.size(); ++i) {
    uint8_t* e = entry(static_cast<uint32_t>(i + 1));
    PutName(e, streams[i].name);
    // Type 2 marks a stream. Whether start[i] counts mini sectors or regular sectors follows from
    // its size against the 4096 cutoff.
    e[66] = 2;
    StoreLe32(e + 116, start[i]);
    StoreLe32(e + 120, static_cast<uint32_t>(streams[i].bytes.size()));
  }
  for (uint32_t k = 0; k < miniFat.size(); ++k)
    StoreLe32(&out[image.SectorOffset(miniFatFirst) + 4 * k], static_cast<uint32_t>(miniFat[k]));
  // The unused tail of the last miniFAT sector is marked free. With no miniFAT, neither loop runs.
  for (uint32_t k = miniFat.size(); k < miniFatSectors * perSector; ++k)
    StoreLe32(&out[image.SectorOffset(miniFatFirst) + 4 * k], 0xFFFFFFFF);
  if (!mini.empty()) std::memcpy(&out[image.SectorOffset(miniFirst)], mini.data(), mini.size());
  for (size_t i = 0; i < streams.size(); ++i)
    if (streams[i].bytes.size() >= 4096)
      std::memcpy(&out[image.SectorOffset(start[i])], streams[i].bytes.data(), streams[i].bytes.size());
  return image;
}

// A property set with one section (the summary information's format id) of the given
// properties: (id, value bytes starting with the type word).
inline Bytes PropertySet(const std::vector<std::pair<uint32_t, Bytes>>& properties) {
  // A 48-byte header: the byte order at 0, one section at 24, its format id at 28, and the
  // section's offset at 44, right after the header.
  Bytes out(48, 0);
  StoreLe16(&out[0], 0xFFFE);
  StoreLe32(&out[24], 1);
  static const uint8_t kFmtId[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                     0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
  std::memcpy(&out[28], kFmtId, 16);
  StoreLe32(&out[44], 48);
  // The section starts with its size and property count, then one (id, offset) pair per property.
  // Offsets count from the section start.
  Bytes section(8 + 8 * properties.size(), 0);
  StoreLe32(&section[4], static_cast<uint32_t>(properties.size()));
  for (size_t i = 0; i < properties.size(); ++i) {
    StoreLe32(&section[8 + 8 * i], properties[i].first);
    // Each value's offset is the section size before that value is appended, and each value is
    // padded to 4 bytes.
    StoreLe32(&section[12 + 8 * i], static_cast<uint32_t>(section.size()));
    section.insert(section.end(), properties[i].second.begin(), properties[i].second.end());
    while (section.size() % 4) section.push_back(0);
  }
  // The size is filled in last, once every value is in.
  StoreLe32(&section[0], static_cast<uint32_t>(section.size()));
  out.insert(out.end(), section.begin(), section.end());
  return out;
}

inline Bytes Text8Property(const std::string& text) {
  Bytes v(8, 0);
  // Type word 30, then a byte count that includes the terminating zero, then the bytes.
  StoreLe32(&v[0], 30);
  StoreLe32(&v[4], static_cast<uint32_t>(text.size() + 1));
  v.insert(v.end(), text.begin(), text.end());
  v.push_back(0);
  return v;
}
inline Bytes ShortProperty(uint16_t value) {
  Bytes v(8, 0);
  // Type word 2, and the 16-bit value padded to 4 bytes.
  StoreLe32(&v[0], 2);
  StoreLe16(&v[4], value);
  return v;
}
inline Bytes FileTimeProperty(uint64_t fileTime) {
  Bytes v(12, 0);
  // Type word 64, followed by the 64-bit time.
  StoreLe32(&v[0], 64);
  StoreLe64(&v[4], fileTime);
  return v;
}

}  // namespace ole2_test
