#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "DiskAccess/SectorIo.h"
#include "support/Shell.h"
#include "support/Waits.h"

namespace {

namespace fs = std::filesystem;

class TempImage {
 public:
  explicit TempImage(uint64_t sectors) {
    dir_ = fs::temp_directory_path() / ("unearth-sectorio-" + std::to_string(getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::create_directories(dir_);
    path_ = dir_ / "disk.img";
    bytes_.resize(sectors * kSectorSize);
    // Every sector carries its own number so a misplaced piece shows.
    for (uint64_t s = 0; s < sectors; ++s) {
      std::memcpy(&bytes_[s * kSectorSize], &s, sizeof s);
      bytes_[s * kSectorSize + 511] = static_cast<uint8_t>(s * 7 + 1);
    }
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes_.data(), bytes_.size()), static_cast<ssize_t>(bytes_.size()));
    close(fd);
  }
  ~TempImage() { fs::remove_all(dir_); }
  std::u16string Path() const { return Utf8ToUtf16(path_.string()); }
  const uint8_t* Sector(uint64_t s) const { return &bytes_[s * kSectorSize]; }

 private:
  static inline int counter_ = 0;
  fs::path dir_, path_;
  std::vector<uint8_t> bytes_;
};

TEST(ReadSectors, RangeRulesAtTheLastSector) {
  TempImage image(5000);
  OwnedDiskHandle owned;
  ASSERT_TRUE(OpenImageFile(image.Path(), owned.Get()));
  const DiskHandle& h = owned.Get();
  EXPECT_EQ(h.lastLba, 4999u);
  EXPECT_EQ(h.imageSize, 5000u * 512);

  std::vector<uint8_t> buf(4 * 512, 0xCC);
  EXPECT_TRUE(ReadSectors(h, buf.data(), 4999, 1));
  EXPECT_EQ(std::memcmp(buf.data(), image.Sector(4999), 512), 0);

  uint32_t other = OtherReadCount.load(), block = BlockReadCount.load();
  std::fill(buf.begin(), buf.end(), 0xCC);
  EXPECT_FALSE(ReadSectors(h, buf.data(), 5000, 1));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 512, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(OtherReadCount.load(), other);  // a rejected request counts nowhere
  EXPECT_EQ(BlockReadCount.load(), block);

  // A request running past the end is cut there; the rest of the buffer stays zero.
  std::fill(buf.begin(), buf.end(), 0xCC);
  EXPECT_TRUE(ReadSectors(h, buf.data(), 4998, 4));
  EXPECT_EQ(std::memcmp(buf.data(), image.Sector(4998), 1024), 0);
  EXPECT_TRUE(std::all_of(buf.begin() + 1024, buf.end(), [](uint8_t b) { return b == 0; }));
}

TEST(ReadSectors, WholeImageMatchesTheFileBytes) {
  TempImage image(20000);
  OwnedDiskHandle owned;
  ASSERT_TRUE(OpenImageFile(image.Path(), owned.Get()));
  std::vector<uint8_t> buf(20000 * 512);
  uint32_t blocks = BlockReadCount.load();
  ASSERT_TRUE(ReadSectors(owned.Get(), buf.data(), 0, kBlockSectors));
  EXPECT_EQ(BlockReadCount.load(), blocks + 1);
  ASSERT_TRUE(ReadSectors(owned.Get(), buf.data() + kBlockSectors * 512, kBlockSectors, 20000 - kBlockSectors));
  EXPECT_EQ(std::memcmp(buf.data(), image.Sector(0), buf.size()), 0);
}

std::mutex g_callsMutex;
std::vector<std::pair<size_t, uint64_t>> g_calls;
ssize_t RecordingReader(int fd, void* buffer, size_t bytes, uint64_t offset) {
  {
    std::lock_guard lock(g_callsMutex);
    g_calls.emplace_back(bytes, offset);
  }
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

TEST(ReadSectors, PiecesOf2048Or256Sectors) {
  TempImage image(5000);
  OwnedDiskHandle owned;
  ASSERT_TRUE(OpenImageFile(image.Path(), owned.Get()));
  std::vector<uint8_t> buf(4096 * 512);
  struct Case {
    uint32_t small, count;
    std::vector<std::pair<size_t, uint64_t>> pieces;
  } cases[] = {
      {0, 2049, {{2048 * 512, 10 * 512}, {512, 2058 * 512}}},
      {0, 4096, {{2048 * 512, 10 * 512}, {2048 * 512, 2058 * 512}}},
      {1, 300, {{256 * 512, 10 * 512}, {44 * 512, 266 * 512}}},
      {0, 0, {}},
  };
  SetPieceReaderForTest(RecordingReader);
  // The same pieces whether they are copied out of the I/O thread's buffers or read in place.
  const SharedReadMemory memory(new std::byte[buf.size()]);
  for (const bool inPlace : {false, true}) {
    for (const Case& c : cases) {
      g_calls.clear();
      SmallReadMode = c.small;
      bool stalled = true;
      EXPECT_TRUE(inPlace ? ReadSectorsInPlace(owned.Get(), memory, 10, c.count, stalled)
                          : ReadSectors(owned.Get(), buf.data(), 10, c.count));
      // In place two threads read side by side: the pieces, not their order, are the same.
      std::sort(g_calls.begin(), g_calls.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
      EXPECT_EQ(g_calls, c.pieces) << "count " << c.count << " in place " << inPlace;
      const void* read = inPlace ? static_cast<const void*>(memory.get()) : buf.data();
      if (c.count) {
        EXPECT_EQ(std::memcmp(read, image.Sector(10), c.count * 512ull), 0);
      }
      if (inPlace) {
        EXPECT_FALSE(stalled);
        EXPECT_EQ(memory.use_count(), 1);  // the I/O thread keeps no reference after the read
      }
    }
  }
  SmallReadMode = 0;
  SetPieceReaderForTest(nullptr);
}

// The third piece fails at once; the pieces after it are read, but late, so one of them may still
// be running beside the failed one.
ssize_t FailingThirdPiece(int fd, void* buffer, size_t bytes, uint64_t offset) {
  if (offset == 2 * 2048 * 512ull) {
    errno = EIO;
    return -1;
  }
  if (offset > 2 * 2048 * 512ull) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

TEST(ReadSectorsInPlace, AFailedPieceZeroesFromThereOn) {
  TempImage image(kBlockSectors);
  OwnedDiskHandle owned;
  ASSERT_TRUE(OpenImageFile(image.Path(), owned.Get()));
  const size_t bytes = kBlockSectors * 512ull;
  const SharedReadMemory memory(new std::byte[bytes]);
  std::memset(memory.get(), 0xCC, bytes);
  SetPieceReaderForTest(FailingThirdPiece);
  const uint32_t failures = BlockReadFailures.load();
  bool stalled = true;
  EXPECT_FALSE(ReadSectorsInPlace(owned.Get(), memory, 0, kBlockSectors, stalled));
  SetPieceReaderForTest(nullptr);
  EXPECT_FALSE(stalled);
  EXPECT_EQ(LastReadError.load(), static_cast<uint32_t>(EIO));
  EXPECT_EQ(BlockReadFailures.load(), failures + 1);
  const auto* read = reinterpret_cast<const uint8_t*>(memory.get());
  EXPECT_EQ(std::memcmp(read, image.Sector(0), 2 * 2048 * 512ull), 0);
  EXPECT_TRUE(std::all_of(read + 2 * 2048 * 512ull, read + bytes, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(memory.use_count(), 1);
}

std::atomic<bool> g_releaseStall{false};
std::atomic<bool> g_stallWrote{false};
ssize_t StallingReader(int, void* buffer, size_t bytes, uint64_t) {
  while (!g_releaseStall) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::memset(buffer, 0xEE, bytes);  // the late completion lands in the abandoned buffer
  g_stallWrote = true;
  return static_cast<ssize_t>(bytes);
}

TEST(ReadSectors, AStalledPieceFailsAndNeverWritesLater) {
  TempImage image(100);
  OwnedDiskHandle owned;
  ASSERT_TRUE(OpenImageFile(image.Path(), owned.Get()));
  const uint32_t installedWait = SetPieceWait(100);
  SetPieceReaderForTest(StallingReader);
  std::vector<uint8_t> buf(8 * 512, 0xCC);
  EXPECT_FALSE(ReadSectors(owned.Get(), buf.data(), 0, 8));
  EXPECT_EQ(LastReadError.load(), static_cast<uint32_t>(ETIMEDOUT));
  g_releaseStall = true;
  while (!g_stallWrote) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
  // The next request gets a fresh reader and works.
  SetPieceReaderForTest(nullptr);
  SetPieceWait(installedWait);
  EXPECT_TRUE(ReadSectors(owned.Get(), buf.data(), 3, 1));
  EXPECT_EQ(std::memcmp(buf.data(), image.Sector(3), 512), 0);
}

// The deep scan reads into ring slots in place: a read that stalls must keep the memory it was
// given until it returns, so its late bytes never land in memory that was freed or reused.
TEST(ReadSectorsInPlace, AStalledReadKeepsItsMemoryUntilItReturns) {
  TempImage image(100);
  OwnedDiskHandle owned;
  ASSERT_TRUE(OpenImageFile(image.Path(), owned.Get()));
  g_releaseStall = false;
  g_stallWrote = false;
  static std::atomic<bool> freed{false};
  freed = false;
  SharedReadMemory memory(new std::byte[8 * 512], [](std::byte* p) {
    delete[] p;
    freed = true;
  });
  const uint32_t installedWait = SetPieceWait(100);
  SetPieceReaderForTest(StallingReader);
  bool stalled = false;
  EXPECT_FALSE(ReadSectorsInPlace(owned.Get(), memory, 0, 8, stalled));
  EXPECT_TRUE(stalled);
  EXPECT_EQ(LastReadError.load(), static_cast<uint32_t>(ETIMEDOUT));
  memory.reset();  // the caller gives the memory up
  EXPECT_FALSE(freed.load());
  g_releaseStall = true;  // the late write lands in the kept memory (ASan would see anything else)
  WaitUntil([] { return freed.load(); });
  EXPECT_TRUE(g_stallWrote.load());
  EXPECT_TRUE(freed.load());  // and it is released once the read has returned
  SetPieceReaderForTest(nullptr);
  SetPieceWait(installedWait);
  // The next request gets a fresh I/O thread.
  const SharedReadMemory next(new std::byte[512]);
  EXPECT_TRUE(ReadSectorsInPlace(owned.Get(), next, 3, 1, stalled));
  EXPECT_FALSE(stalled);
  EXPECT_EQ(std::memcmp(next.get(), image.Sector(3), 512), 0);
}

// ---- salvage ----

// Sectors that fail with EIO whenever a piece touches one of them, as a disk's bad sectors do.
std::mutex g_badMutex;
std::vector<uint64_t> g_badSectors;  // ascending
ssize_t BadSectorReader(int fd, void* buffer, size_t bytes, uint64_t offset) {
  {
    std::lock_guard lock(g_badMutex);
    const uint64_t first = offset / 512, end = (offset + bytes + 511) / 512;
    auto it = std::lower_bound(g_badSectors.begin(), g_badSectors.end(), first);
    if (it != g_badSectors.end() && *it < end) {
      errno = EIO;
      return -1;
    }
  }
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

std::vector<uint64_t> Sectors(std::initializer_list<SectorRun> runs) {
  std::vector<uint64_t> out;
  for (const SectorRun& r : runs)
    for (uint64_t s = r.first; s < r.first + r.count; ++s) out.push_back(s);
  return out;
}

// After a failed read the range is read around its bad sectors: what is lost is exactly the bad
// sectors, found within the failed-read budget, or, when the budget cannot find them all, a
// superset of them; a range that fails every way it is cut is given up after a run of failures.
TEST(SalvageSectors, LosesOnlyTheBadSectorsWithinTheBudget) {
  TempImage image(kBlockSectors + 1000);
  OwnedDiskHandle owned;
  ASSERT_TRUE(OpenImageFile(image.Path(), owned.Get()));
  const uint64_t lba = 1000;  // the block read: sectors 1000 to 17383
  std::vector<uint64_t> everyHundredth;
  for (uint64_t s = lba + 50; s < lba + kBlockSectors; s += 100) everyHundredth.push_back(s);
  std::vector<uint64_t> whole = Sectors({{lba, kBlockSectors}});
  const struct Case {
    const char* name;
    std::vector<uint64_t> bad;
    std::vector<SectorRun> lost;  // empty: a superset of the bad sectors
    bool exact;
  } cases[] = {
      {"one sector", {lba + 7000}, {{lba + 7000, 1}}, true},
      {"first and last", {lba, lba + kBlockSectors - 1}, {{lba, 1}, {lba + kBlockSectors - 1, 1}}, true},
      {"a bad area of 136", Sectors({{lba + 200, 136}}), {{lba + 200, 136}}, true},
      {"five spots", {lba + 3, lba + 4000, lba + 4001, lba + 9000, lba + 16000},
       {{lba + 3, 1}, {lba + 4000, 2}, {lba + 9000, 1}, {lba + 16000, 1}}, true},
      {"spread too thin for the budget", everyHundredth, {}, false},
      {"all of it", whole, {{lba, kBlockSectors}}, true},
  };
  SetPieceReaderForTest(BadSectorReader);
  std::vector<uint8_t> buf(kBlockSectors * 512ull);
  for (const Case& c : cases) {
    {
      std::lock_guard lock(g_badMutex);
      g_badSectors = c.bad;
    }
    std::fill(buf.begin(), buf.end(), 0xCC);
    ASSERT_FALSE(ReadSectors(owned.Get(), buf.data(), lba, kBlockSectors)) << c.name;
    const SalvageOutcome outcome = SalvageSectors(owned.Get(), buf.data(), lba, kBlockSectors, kSalvageFirstPass, nullptr);
    EXPECT_LE(outcome.failedReads, kSalvageFirstPass.failedReads) << c.name;
    EXPECT_FALSE(outcome.interrupted);
    if (c.exact) {
      EXPECT_EQ(outcome.unread, c.lost) << c.name;
    } else {
      for (uint64_t s : c.bad) {
        EXPECT_TRUE(std::any_of(outcome.unread.begin(), outcome.unread.end(),
                                [s](const SectorRun& r) { return s >= r.first && s < r.first + r.count; }))
            << c.name << " " << s;
      }
    }
    // What is not lost holds the disk's bytes; what is lost reads as zeros.
    for (uint64_t s = lba; s < lba + kBlockSectors; ++s) {
      const bool lost = std::any_of(outcome.unread.begin(), outcome.unread.end(),
                                    [s](const SectorRun& r) { return s >= r.first && s < r.first + r.count; });
      const uint8_t* got = &buf[(s - lba) * 512];
      if (lost) {
        ASSERT_TRUE(std::all_of(got, got + 512, [](uint8_t b) { return b == 0; })) << c.name << " " << s;
      } else {
        ASSERT_EQ(std::memcmp(got, image.Sector(s), 512), 0) << c.name << " " << s;
      }
    }
    if (std::string(c.name) == "all of it") {
      // A dead area is given up after a run of failures, however large its budget.
      EXPECT_EQ(outcome.failedReads, kSalvageFirstPass.failedRun);
    }
    if (!c.exact) {
      // The second pass reads the rest one sector at a time and finds the bad ones exactly.
      SalvageOutcome second = outcome;
      RetryUnreadSectors(owned.Get(), buf.data(), lba, second, kSalvageSecondPass, nullptr);
      std::vector<SectorRun> exact;
      for (uint64_t s : c.bad) exact.push_back({s, 1});
      EXPECT_EQ(second.unread, exact) << c.name;
      EXPECT_EQ(second.failedReads - outcome.failedReads, c.bad.size());
    }
  }
  // A caller that gives up (a stop) ends the salvage before its next read.
  {
    std::lock_guard lock(g_badMutex);
    g_badSectors = {lba + 7000};
  }
  int asked = 0;
  const SalvageOutcome stopped = SalvageSectors(owned.Get(), buf.data(), lba, kBlockSectors, kSalvageFirstPass,
                                                [&asked] { return ++asked > 3; });
  EXPECT_TRUE(stopped.interrupted);
  EXPECT_EQ(stopped.reads, 3u);
  EXPECT_GT(stopped.UnreadSectors(), 1u);  // what was not tried counts as lost
  SetPieceReaderForTest(nullptr);
}

// Only regular files and block devices are scan sources, refused before anything is sized from
// them: a folder's end position (2^63 on some file systems) once sized a hit table of 8 TiB.
TEST(OpenImageFile, RefusesWhatIsNeitherAFileNorADiskAndEmptyOrTinyFiles) {
  const fs::path dir = fs::temp_directory_path() / ("unearth-sources-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto sized = [&](const char* name, off_t bytes) {
    const fs::path p = dir / name;
    std::ofstream(p).close();
    EXPECT_EQ(truncate(p.c_str(), bytes), 0);
    return p.string();
  };
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  const struct {
    std::string path;
    uint32_t error;
    uint64_t bytes;
  } cases[] = {
      {sized("disk.img", 1024), 0, 1024},
      {dir.string(), EISDIR, 0},
      {(dir / "pipe").string(), ENODEV, 0},  // opened without waiting for a writer
      {"/dev/zero", ENODEV, 0},
      {sized("empty.img", 0), ENODATA, 0},
      {sized("tiny.img", 100), EINVAL, 100},
      {(dir / "missing.img").string(), ENOENT, 0},
  };
  for (const auto& c : cases) {
    uint64_t bytes = 7;
    EXPECT_EQ(CheckScanSource(Utf8ToUtf16(c.path), bytes), c.error) << c.path;
    EXPECT_EQ(bytes, c.bytes) << c.path;
    DiskHandle h;
    EXPECT_EQ(OpenImageFile(Utf8ToUtf16(c.path), h), c.error == 0) << c.path;
    if (c.error == 0) {
      EXPECT_EQ(h.imageSize, c.bytes);
      EXPECT_EQ(GetDeviceSize(h), c.bytes);
      CloseDiskHandle(h);
    } else {
      EXPECT_EQ(h.fd, -1);
      EXPECT_EQ(LastReadError.load(), c.error) << c.path;
    }
  }
  fs::remove_all(dir);
}

// ---- ring ----

TEST(ReadRing, MovesBlocksInOrderBetweenTwoThreads) {
  AllocReadRing();
  std::atomic<uint32_t> scanState{0};
  std::thread producer([&] {
    for (uint64_t i = 0; i < 100; ++i) {
      const uint64_t lba = i * kBlockSectors + (uint64_t{1} << 33);
      std::byte* slot = AcquireRingWriteSlot(scanState);
      ASSERT_NE(slot, nullptr);
      std::memcpy(slot, &lba, 8);
      SetRingWriteTrailer(lba, true);
      CommitRingWriteSlot();
    }
    SetReaderFinished();
  });
  uint64_t expected = 0;
  while (expected < 100) {
    const std::byte* slot = AcquireRingReadSlot();
    if (!slot) {
      WaitReadRingChange(10);
      continue;
    }
    uint64_t lba = expected * kBlockSectors + (uint64_t{1} << 33);
    uint64_t data;
    uint64_t first = 0;
    bool ok = false;
    std::memcpy(&data, slot, 8);
    ASSERT_TRUE(ReadRingTrailer(slot, first, ok));
    ReleaseRingReadSlot();
    ASSERT_EQ(data, lba);
    ASSERT_EQ(first, lba);
    ASSERT_TRUE(ok);
    ++expected;
  }
  producer.join();
  EXPECT_EQ(AcquireRingReadSlot(), nullptr);
  FreeReadRing();
}

// Fills the held write slot with `value`, marks it read from `firstSector` and commits it.
void CommitFilled(std::byte* slot, uint8_t value, uint64_t firstSector) {
  std::memset(slot, value, kRingBlockDataBytes);
  SetRingWriteTrailer(firstSector, true);
  CommitRingWriteSlot();
}

// The copy window of a disk image: a few slots of their own, never mirrored, filled again round
// after round, and the blocks come out in order.
TEST(ReadRing, CopyRingHoldsItsFewSlotsAndPassesBlocksOnInOrder) {
  AllocReadRing(kCopyRingSlots);
  EXPECT_FALSE(IsReadRingMirrored());
  std::atomic<uint32_t> scanState{0};
  std::vector<std::byte*> slots;
  uint64_t taken = 0;
  for (uint32_t round = 0; round < 3; ++round) {
    for (uint32_t i = 0; i < kCopyRingSlots; ++i) {
      std::byte* slot = AcquireRingWriteSlot(scanState);
      ASSERT_NE(slot, nullptr);
      if (round == 0) slots.push_back(slot);
      EXPECT_EQ(slot, slots[i]) << "round " << round;
      const uint64_t n = uint64_t{round} * kCopyRingSlots + i;
      CommitFilled(slot, static_cast<uint8_t>(n + 1), n * kBlockSectors);
    }
    EXPECT_EQ(ReadRingCount(), kCopyRingSlots);
    for (uint32_t i = 0; i < kCopyRingSlots; ++i, ++taken) {
      const std::byte* read = AcquireRingReadSlot();
      ASSERT_NE(read, nullptr);
      uint64_t first = 0;
      bool ok = false;
      ASSERT_TRUE(ReadRingTrailer(read, first, ok));
      EXPECT_EQ(first, taken * kBlockSectors);
      EXPECT_EQ(static_cast<uint8_t>(read[kRingBlockDataBytes - 1]), static_cast<uint8_t>(taken + 1));
      ReleaseRingReadSlot();
    }
  }
  SetReaderFinished();
  FreeReadRing();
}

// The mirrored ring: consecutive slots read on as one span across the ring's end; a slot a viewer
// keeps is not filled again until it is let go; a renewed slot is out of reach of the writer
// mapping a stalled read still holds.
TEST(ReadRing, MirroredSlotsReadOnAcrossTheEndKeepViewedSlotsAndRenewOutOfAStalledReadsReach) {
  AllocReadRing();
  if (!IsReadRingMirrored()) {
    FreeReadRing();
    GTEST_SKIP() << "memory files refused here";
  }
  std::atomic<uint32_t> scanState{0};
  const uint32_t blocks = kRingSlots + 4;
  for (uint32_t i = 0; i < blocks; ++i) {
    std::byte* slot = AcquireRingWriteSlot(scanState);
    ASSERT_NE(slot, nullptr);
    CommitFilled(slot, static_cast<uint8_t>(i + 1), uint64_t{i} * kBlockSectors);
    const std::byte* read = AcquireRingReadSlot();
    uint32_t index = 99;
    ASSERT_TRUE(RingViewSlot(read, index));
    EXPECT_EQ(index, i % kRingSlots);
    uint64_t first = 0;
    bool ok = false;
    ASSERT_TRUE(ReadRingTrailer(read, first, ok));
    EXPECT_EQ(first, uint64_t{i} * kBlockSectors);
    EXPECT_TRUE(ok);
    EXPECT_EQ(static_cast<uint8_t>(read[kRingBlockDataBytes - 1]), i + 1);
    ReleaseRingReadSlot();
  }
  // Slot 15 holds block 16 (value 16), slot 0 block 17: read on past slot 15, the span goes on
  // into slot 0.
  const uint8_t* last = RingViewData(kRingSlots - 1);
  EXPECT_EQ(last[0], kRingSlots);
  EXPECT_EQ(last[kRingBlockDataBytes], kRingSlots + 1);
  EXPECT_EQ(last[2 * size_t{kRingBlockDataBytes} - 1], kRingSlots + 1);
  uint32_t index = 0;
  EXPECT_FALSE(RingViewSlot(last + 512, index));
  EXPECT_FALSE(RingViewSlot(&index, index));

  // The producer's next slot is kept by a viewer: it waits until the slot is let go.
  const uint32_t next = blocks % kRingSlots;
  KeepRingSlots(next + kRingSlots - 2, 3);
  std::atomic<std::byte*> got{nullptr};
  std::thread writer([&] { got = AcquireRingWriteSlot(scanState); });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(got.load(), nullptr);
  KeepRingSlots(0, 0);
  writer.join();
  ASSERT_NE(got.load(), nullptr);

  // A read stalls in the held slot: the slot is renewed, and what the read writes afterwards
  // through its mapping never shows in the slot.
  SharedReadMemory stalled = RingWriteSlotMemory();
  ASSERT_NE(stalled, nullptr);
  std::memset(stalled.get(), 0xAB, kRingBlockDataBytes);
  std::byte* renewed = RenewRingWriteSlot();
  ASSERT_NE(renewed, nullptr);
  EXPECT_NE(renewed, stalled.get());
  std::memset(stalled.get(), 0xCD, kRingBlockDataBytes);  // the stalled read lands late
  renewed[0] = std::byte{0x5A};
  SetRingWriteTrailer(uint64_t{blocks} * kBlockSectors, true);
  CommitRingWriteSlot();
  const std::byte* read = AcquireRingReadSlot();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(static_cast<uint8_t>(read[0]), 0x5A);
  EXPECT_TRUE(std::all_of(read + 1, read + kRingBlockDataBytes, [](std::byte b) { return b == std::byte{0}; }));
  ReleaseRingReadSlot();
  stalled.reset();
  SetReaderFinished();
  FreeReadRing();
}

TEST(ReadRing, WithoutMemoryFilesEachSlotIsItsOwnAndNothingIsViewed) {
  AllowRingMirrorForTest(false);
  AllocReadRing();
  EXPECT_FALSE(IsReadRingMirrored());
  std::atomic<uint32_t> scanState{0};
  for (uint32_t i = 0; i < 3; ++i) {
    std::byte* slot = AcquireRingWriteSlot(scanState);
    ASSERT_NE(slot, nullptr);
    CommitFilled(slot, static_cast<uint8_t>(i + 7), i);
    const std::byte* read = AcquireRingReadSlot();
    uint32_t index = 0;
    EXPECT_FALSE(RingViewSlot(read, index));
    uint64_t first = 99;
    bool ok = false;
    ASSERT_TRUE(ReadRingTrailer(read, first, ok));
    EXPECT_EQ(first, i);
    EXPECT_EQ(static_cast<uint8_t>(read[100]), i + 7);
    ReleaseRingReadSlot();
  }
  SetReaderFinished();
  FreeReadRing();
  AllowRingMirrorForTest(true);
}

TEST(ReadRing, ABlockPastAFullRingWaitsAndAStopReleasesTheWriter) {
  AllocReadRing();
  std::atomic<uint32_t> scanState{0};
  // The producer's step: a slot once one is free, filled and handed on; none after a stop.
  const auto put = [&] {
    std::byte* slot = AcquireRingWriteSlot(scanState);
    if (!slot) return false;
    CommitFilled(slot, 1, 1);
    return true;
  };
  for (uint32_t i = 0; i < kRingSlots; ++i) ASSERT_TRUE(put());
  EXPECT_EQ(ReadRingCount(), kRingSlots);

  std::atomic<int> ninth{-1};
  std::thread writer([&] { ninth = put() ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(ninth.load(), -1);  // still waiting for a free slot
  ASSERT_NE(AcquireRingReadSlot(), nullptr);
  ReleaseRingReadSlot();
  writer.join();
  EXPECT_EQ(ninth.load(), 1);
  EXPECT_EQ(ReadRingCount(), kRingSlots);

  std::thread stopped([&] { ninth = put() ? 1 : 0; });
  scanState = 2;
  stopped.join();
  EXPECT_EQ(ninth.load(), 0);
  EXPECT_EQ(ReadRingCount(), kRingSlots);

  SetReaderFinished();
  FreeReadRing();
  EXPECT_EQ(AcquireRingReadSlot(), nullptr);
}

// ---- fill map ----

// The fill value taken a byte at a time: one more than the last 16-bit word with a byte that is
// not zero, at most 255.
uint8_t FillValueByBytes(const uint8_t* sector) {
  for (int i = 511; i >= 0; --i) {
    if (sector[i] != 0) return static_cast<uint8_t>(std::min(i / 2 + 1, 255));
  }
  return 0;
}

TEST(SectorFill, MatchesTheBytewiseValueForEveryLastByte) {
  // Every place the last byte in use can be, alone, over a filled front, and with a high or a low
  // bit only (the word search goes by the highest set bit of a little-endian word).
  uint32_t seed = 12345;
  for (int last = 0; last < 512; ++last) {
    for (const uint8_t value : {uint8_t{1}, uint8_t{0x80}, uint8_t{0xFF}}) {
      for (const bool front : {false, true}) {
        uint8_t sector[512] = {};
        for (int i = 0; front && i < last; ++i) {
          seed = seed * 1103515245u + 12345u;
          sector[i] = static_cast<uint8_t>(seed >> 16);
        }
        sector[last] = value;
        ASSERT_EQ(SectorFillValue(sector), FillValueByBytes(sector)) << last << " " << int(value) << " " << front;
      }
    }
  }
}

TEST(SectorFill, ValuesAndFileEnds) {
  uint8_t sector[512] = {};
  EXPECT_EQ(SectorFillValue(sector), 0);
  sector[0] = 1;
  EXPECT_EQ(SectorFillValue(sector), 1);
  sector[487] = 9;  // word 243
  EXPECT_EQ(SectorFillValue(sector), 244);
  sector[509] = 1;  // word 254
  EXPECT_EQ(SectorFillValue(sector), 255);
  sector[511] = 1;  // word 255
  EXPECT_EQ(SectorFillValue(sector), 255);

  InitSectorFillMapFor(1000, 0x100000);
  uint8_t end[512] = {};
  end[487] = 1;  // a file of 1,000 bytes ends in word 243 of its second sector
  EXPECT_EQ(MarkSectorFill(1001, end), 244);
  EXPECT_TRUE(SectorFillMatchesEnd(1000, 1000));
  EXPECT_TRUE(SectorFillAllowsEnd(1000, 1000));
  EXPECT_FALSE(SectorFillMatchesEnd(1000, 1024));  // expects 255
  EXPECT_TRUE(SectorFillAllowsEnd(1000, 1024));
  EXPECT_FALSE(SectorFillAllowsEnd(1000, 990));    // data runs past where the file ends
  EXPECT_EQ(MarkSectorFill(999, end), 0);           // before the map
  EXPECT_EQ(MarkSectorFill(1000 + 0x100000, end), 0);

  for (uint64_t count : {uint64_t{1048575}, uint64_t{85983232}}) {
    InitSectorFillMapFor(0, count);
    EXPECT_EQ(MarkSectorFill(5, end), 0);
    EXPECT_FALSE(SectorFillMatchesEnd(5, 1000));
    EXPECT_TRUE(SectorFillAllowsEnd(5, 1000));
  }
  FreeSectorFillMap();
}

}  // namespace

namespace {

TEST(ReadSectors, LoopDeviceGivesTheSameBytesAsTheImage) {
  TempImage image(4096);
  std::string imagePath = Utf16ToUtf8(image.Path());
  std::string loop = RunShellLine("losetup -f --show -r '" + imagePath + "' 2>/dev/null");
  if (loop.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "no loop devices on this machine";
  OwnedDiskHandle owned;
  bool opened = OpenImageFile(Utf8ToUtf16(loop), owned.Get());
  std::vector<uint8_t> viaLoop(4096 * 512), viaDd(4096 * 512);
  bool read = opened && ReadSectors(owned.Get(), viaLoop.data(), 0, 4096);
  uint64_t lastLba = owned.Get().lastLba;
  CloseDiskHandle(owned.Get());
  // dd is the reference reader of the loop device.
  std::string ddOut = RunShellLine("dd if=" + loop + " bs=512 count=4096 status=none | od -An -v -tx1 | md5sum");
  RunShellLine("losetup -d " + loop);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(read);
  EXPECT_EQ(lastLba, 4095u);
  EXPECT_EQ(std::memcmp(viaLoop.data(), image.Sector(0), viaLoop.size()), 0);
  std::string ours;
  {
    std::string tmp = imagePath + ".loopcopy";
    FILE* f = fopen(tmp.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(viaLoop.data(), 1, viaLoop.size(), f);
    fclose(f);
    ours = RunShellLine("od -An -v -tx1 '" + tmp + "' | md5sum");
  }
  EXPECT_EQ(ours, ddOut);
}

}  // namespace
