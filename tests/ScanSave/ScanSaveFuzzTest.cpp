// Fuzz loops over the scan-save reader (with the checks and the fitting of what it read) and the
// index decoder: mutated forms of the golden files. They run briefly here; UNEARTH_FUZZ_SECONDS=N
// runs each on for N seconds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "Carve/Scan/HitTable.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "ScanSave/ScanSaveIndex.h"
#include "ScanSaveFixture.h"
#include "support/FuzzLength.h"

using namespace scansave_test;

namespace {

// Runs `one` for `brief` rounds in the suite; by hand its `full` rounds and on for the set time.
template <typename One>
void FuzzLoop(uint64_t brief, uint64_t full, One one) {
  const FuzzLength length(brief, full);
  std::mt19937_64 random(12345);
  uint64_t runs = 0;
  for (; length.More(runs); ++runs) one(random);
  if (length.ByHand()) std::printf("fuzz runs: %llu\n", static_cast<unsigned long long>(runs));
}

// A few byte changes of the kinds that break readers: bytes, whole count words, a cut, an extension.
std::vector<uint8_t> Mutate(const std::vector<uint8_t>& base, std::mt19937_64& random) {
  std::vector<uint8_t> b = base;
  const int changes = 1 + static_cast<int>(random() % 4);
  for (int c = 0; c < changes && !b.empty(); ++c) {
    const size_t at = random() % b.size();
    switch (random() % 5) {
      case 0: b[at] = static_cast<uint8_t>(random()); break;
      case 1:
        if (b.size() - at >= 4) {
          static const uint32_t words[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x800000, 0x100000, 512, 513};
          StoreLe32(&b[at], words[random() % std::size(words)]);
        }
        break;
      case 2: b.resize(at); break;
      case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random())); break;
      default: b[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
    }
  }
  return b;
}

TEST(ScanSaveFuzz, ReaderSurvivesMutatedFiles) {
  InitTypeNames();  // the catalogue the loaded hits are checked against
  // A file as earlier versions wrote it: damage the reader cannot see is fitted and checked.
  const std::vector<uint8_t> older = ReadBytes(GoldenDir() / "scan.dat");
  // A sealed file loads only as it was written.
  const std::vector<uint8_t> sealed = ReadBytes(GoldenDir() / "sealed.dat");
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(sealed.empty());
  uint64_t accepted = 0;
  // Each round reads a real file through a stream with its 8 MiB buffer, which the sanitizer
  // builds make slow: a brief count in the suite.
  FuzzLoop(300, 3000, [&](std::mt19937_64& random) {
    const std::vector<uint8_t> bytes = Mutate(random() % 2 == 0 ? sealed : older, random);
    ScanSaveStream stream;
    ASSERT_TRUE(OpenBytesForReading(stream, bytes));
    LoadedScanSave loaded;
    if (!ParseScanSave(stream, nullptr, loaded)) return;
    // Bytes changed anywhere fail the checksum; cut right before the trailer, the file is one as
    // earlier versions wrote it, and is checked as those are.
    if (loaded.sealed) {
      ASSERT_EQ(bytes, sealed);
      return;
    }
    ++accepted;
    const uint64_t disk = 1 + random() % (16384 * 8);
    const size_t read = loaded.hits.size();
    const ScanSaveFit fit = FitLoadedScanToDisk(loaded, disk);
    ASSERT_LE(loaded.hits.size() + fit.dropped, read);
    ASSERT_LE(fit.damaged, fit.dropped);
    std::vector<FileTypeRecord> types;
    GetFileTypes(types, 1);
    for (const ScanHit& hit : loaded.hits) {
      ASSERT_TRUE(LoadedHitHolds(hit, types));
      ASSERT_TRUE(HitLiesOnDisk(hit, disk));
    }
    // Installed as a load installs them; the table then owns and releases their extra data.
    ASSERT_TRUE(AllocHitTable(disk));
    const size_t kept = loaded.hits.size();
    ASSERT_TRUE(LoadHitsIntoTable(loaded.hits, nullptr));
    std::vector<ScanHit> table;
    CollectHits(table, false, false);
    ASSERT_EQ(table.size(), kept);
    ClearHitTable();
  });
  EXPECT_GT(accepted, 0u);  // some mutations only change values
}

TEST(ScanSaveFuzz, IndexDecoderSurvivesMutatedIndexes) {
  std::vector<uint8_t> index(8 + 2 * kScanSaveIndexEntrySize);
  std::memcpy(index.data(), "QVIDX2\0\0", 8);
  const std::vector<uint8_t> entry = ReadBytes(GoldenDir() / "entry.bin");
  ASSERT_EQ(entry.size(), kScanSaveIndexEntrySize);
  std::copy(entry.begin(), entry.end(), index.begin() + 8);
  std::copy(entry.begin(), entry.end(), index.begin() + 8 + kScanSaveIndexEntrySize);
  VolumeRecord device;
  device.diskSectors = device.sectorCount = 1000000;
  FuzzLoop(3000, 3000, [&](std::mt19937_64& random) {
    const std::vector<uint8_t> bytes = Mutate(index, random);
    std::vector<ScanSaveIndexEntry> entries;
    if (!DecodeScanSaveIndex(bytes.data(), bytes.size(), entries)) return;
    SortIndexNewestFirst(entries);
    const uint32_t identity = static_cast<uint32_t>(random());
    for (const ScanSaveIndexEntry& e : entries) {
      EntryMatchesDevice(e, device, identity);
      ASSERT_LT(EntryText(e.datPath).size(), 260u);
      IsScanSaveDatPath(EntryText(e.datPath));
    }
  });
}

}  // namespace
