// Boot sectors of each file system as a test lays them into an image: valid for the system's
// boot-sector tests, with the few fields the tests read fixed below. A test changes one field to
// see a test refuse it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/SparseImage.h"

// NTFS: 8 sectors per cluster, MFT at cluster 4.
constexpr uint64_t kTestNtfsMftCluster = 4;
constexpr uint32_t kTestNtfsSpc = 8;

inline std::vector<uint8_t> NtfsBootSector(uint16_t sectorsPerTrack = 63, uint16_t heads = 255,
                                           uint64_t totalSectors = 204799) {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB;
  s[1] = 0x52;
  s[2] = 0x90;
  std::memcpy(&s[3], "NTFS    ", 8);
  PutLe16(s, 0x0B, 512);
  s[0x0D] = kTestNtfsSpc;
  s[0x15] = 0xF8;
  PutLe16(s, 0x18, sectorsPerTrack);
  PutLe16(s, 0x1A, heads);
  PutLe64(s, 0x28, totalSectors);
  PutLe64(s, 0x30, kTestNtfsMftCluster);
  s[0x40] = 0xF6;
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// FAT32: 32 reserved sectors, two FATs of one sector, 8 sectors per cluster, root at cluster 2,
// 300,000 sectors, serial 0xCAFEF00D.
inline std::vector<uint8_t> Fat32BootSector() {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB;
  s[1] = 0x58;
  s[2] = 0x90;
  std::memcpy(&s[3], "MSWIN4.1", 8);
  PutLe16(s, 11, 512);
  s[13] = 8;
  PutLe16(s, 14, 32);
  s[16] = 2;
  s[21] = 0xF8;
  PutLe32(s, 32, 300000);
  PutLe32(s, 36, 1);
  PutLe32(s, 44, 2);
  PutLe32(s, 0x43, 0xCAFEF00D);
  std::memcpy(&s[82], "FAT32   ", 8);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// FAT16: 4 reserved sectors, two FATs of one sector, a root directory of 512 entries, 4 sectors
// per cluster, 204,800 sectors, Windows geometry.
inline std::vector<uint8_t> Fat16BootSector() {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB;
  s[2] = 0x90;
  PutLe16(s, 11, 512);
  s[13] = 4;
  PutLe16(s, 14, 4);
  s[16] = 2;
  PutLe16(s, 17, 512);
  s[21] = 0xF8;
  PutLe16(s, 22, 1);
  PutLe16(s, 24, 63);
  PutLe16(s, 26, 255);
  PutLe32(s, 32, 204800);
  std::memcpy(&s[54], "FAT16   ", 8);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// exFAT: FAT at 128, cluster heap at 1024, 8 sectors per cluster, root at cluster 4, 300,000
// sectors.
constexpr uint32_t kTestExfatFatOffset = 128;
constexpr uint32_t kTestExfatHeapOffset = 1024;
constexpr uint32_t kTestExfatRootCluster = 4;
constexpr uint8_t kTestExfatClusterShift = 3;

inline std::vector<uint8_t> ExfatBootSector() {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB;
  s[1] = 0x76;
  s[2] = 0x90;
  std::memcpy(&s[3], "EXFAT   ", 8);
  PutLe64(s, 72, 300000);
  PutLe32(s, 80, kTestExfatFatOffset);
  PutLe32(s, 84, 64);
  PutLe32(s, 88, kTestExfatHeapOffset);
  PutLe32(s, 92, 37000);
  PutLe32(s, 96, kTestExfatRootCluster);
  PutLe32(s, 100, 0x11223344);
  s[108] = 9;
  s[109] = kTestExfatClusterShift;
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}
