/*
 * Tests the checked heap. A block from AllocMem sits between an 8-byte header holding its tag and
 * size and a one-byte trailer, is zero-filled, and adds its size plus 9 to a shared running total
 * that FreeMem gives back. Damaged headers and trailers, overlong copies, accounting underflow and
 * crossing a whole-gigabyte level of use are sent as event reports through the real report queue
 * to a loopback sink, once per tag. The whole-file read and replace helpers and the memory summary
 * read from a meminfo-style file are tested beside it. So is the exit when memory runs out, which
 * runs in child processes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Base/AppFacts.h"
#include "Base/CheckedHeap.h"
#include "Base/EventReport.h"
#include "Base/LanguageTable.h"
#include "Base/SizeText.h"
#include "Base/TextConvert.h"
#include "Platform/UiBridge.h"
#include "support/ReportSink.h"
#include "support/Waits.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder under the system temp directory, removed with its contents on destruction. If
// mkdtemp fails, path_ stays empty and File gives paths relative to the working directory.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "heaptest-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// The heap total also moves when the report sender releases queued packets; wait until it holds
// still before taking a figure to compare against.
uint64_t QuietHeapTotal() {
  uint64_t last = HeapTotalBytes();
  int steady = 0;
  // Samples every 10 ms and stops once ten samples in a row match, or after 500 samples (about 5
  // s), returning the last value seen.
  for (int i = 0; i < 500 && steady < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t now = HeapTotalBytes();
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// Waits (bounded) for the total to reach a value; the last value seen.
uint64_t WaitForHeapTotal(uint64_t wanted) {
  // Returning the value rather than a bool lets the caller's EXPECT_EQ print the total it got when
  // the wait runs out.
  WaitUntil([&] { return HeapTotalBytes() == wanted; });
  return HeapTotalBytes();
}

unsigned char* Bytes(void* p) { return static_cast<unsigned char*>(p); }

// ReadWholeFile hands back a checked block, so it is released with FreeMem. A failed read gives a
// marker text that no expected content equals.
std::string ReadAll(const std::string& path) {
  uint32_t size = 0;
  void* block = nullptr;
  if (!ReadWholeFile(Utf8ToUtf16(path), size, block)) return "<unreadable>";
  std::string text(static_cast<const char*>(block), size);
  FreeMem(block);
  return text;
}

// Writes a file in the layout of /proc/meminfo, where only MemTotal and MemAvailable vary, and
// ReplaceWholeFile puts it in place whole.
void WriteMemInfo(const std::string& path, uint64_t totalKb, uint64_t availableKb) {
  const std::string text = "MemTotal:       " + std::to_string(totalKb) +
                           " kB\nMemFree:        1000 kB\nMemAvailable:   " +
                           std::to_string(availableKb) + " kB\nBuffers:        10 kB\n";
  ASSERT_TRUE(ReplaceWholeFile(fs::path(path).parent_path().string(), path, text.data(), static_cast<uint32_t>(text.size())));
}

TEST(CheckedHeap, BlockLayoutZeroFillAndAccounting) {
  const uint64_t start = QuietHeapTotal();
  void* p = AllocMem(5, 0x1234);
  ASSERT_NE(p, nullptr);
  // Bytes 2 and 3 of the header hold the tag 0x1234 low byte first, and bytes 4 to 7 hold the size
  // 5. The first two bytes are compared as they stand.
  const unsigned char* header = Bytes(p) - 8;
  const unsigned char expectedHeader[8] = {0x43, 0x4B, 0x34, 0x12, 5, 0, 0, 0};
  EXPECT_EQ(std::memcmp(header, expectedHeader, 8), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Bytes(p)[i], 0) << i;
  // The trailer byte sits right after the data, at index size.
  EXPECT_EQ(Bytes(p)[5], 'K');
  EXPECT_EQ(CheckedBlockSize(p), 5u);
  // Each block costs its size plus 9 bytes of header and trailer in the total: 5 + 9 here.
  EXPECT_EQ(HeapTotalBytes(), start + 5 + 9);

  // An empty request gets an empty block rather than ending the program.
  void* empty = AllocMem(0, 0x1235);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(CheckedBlockSize(empty), 0u);
  EXPECT_EQ(Bytes(empty)[0], 'K');
  // The empty block still costs 9, so the total is start plus 14 for the first block plus 0 + 9.
  EXPECT_EQ(HeapTotalBytes(), start + 14 + 9);

  EXPECT_EQ(FreeMem(empty), 1u);
  EXPECT_EQ(FreeMem(p), 1u);
  // Freeing null counts as success, and null has size 0.
  EXPECT_EQ(FreeMem(nullptr), 1u);
  EXPECT_EQ(CheckedBlockSize(nullptr), 0u);
  EXPECT_EQ(HeapTotalBytes(), start);
}

// The kernel's flags of the mapping that holds `address` ("rd wr mr ..."), empty when none does.
std::string MappingFlags(const void* address) {
  // Each mapping opens with an address-range line. inside tracks whether the last range seen holds
  // the address, so the first VmFlags line after a matching range gives its flags.
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long begin = 0, end = 0;
    // A mapping's first line is "BEGIN-END perms ..."; its fields follow as "Name: value".
    if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) == 2) {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8);
    }
  }
  return {};
}

TEST(CheckedHeap, HugePageAdviceStaysInsideTheBlock) {
  const uint64_t start = QuietHeapTotal();
  // The block is 9 MiB. Wherever it falls against 2 MiB alignment, its first whole huge page
  // starts within 2 MiB of p and its last ends at or past p + 7 MiB, so the probe at p + 4 MiB
  // lands in an advised page.
  constexpr uint32_t kSize = 9u << 20;
  void* p = AllocMemHugePages(kSize, 0x1236);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(CheckedBlockSize(p), kSize);
  EXPECT_EQ(Bytes(p)[kSize], 'K');
  EXPECT_EQ(Bytes(p)[kSize / 2], 0);
  EXPECT_EQ(HeapTotalBytes(), start + kSize + 9);
  // The whole 2 MiB pages inside are advised; the page of the header, which the block shares
  // with the allocator's own bookkeeping, is not.
  EXPECT_NE(MappingFlags(Bytes(p) + (4u << 20)).find(" hg"), std::string::npos);
  EXPECT_EQ(MappingFlags(Bytes(p) - 8).find(" hg"), std::string::npos);
  EXPECT_EQ(FreeMem(p), 1u);
  EXPECT_EQ(HeapTotalBytes(), start);
}

TEST(CheckedHeap, ConcurrentAllocationsBalanceTheTotal) {
  const uint64_t start = QuietHeapTotal();
  std::vector<std::thread> workers;
  // Eight threads each make 2000 blocks of 0 to 299 bytes under their own tags, holding at most 16
  // at once, so allocations and frees on different threads interleave. An exact return to start
  // shows no update to the shared total was lost.
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([t] {
      std::vector<void*> held;
      for (uint32_t i = 0; i < 2000; ++i) {
        held.push_back(AllocMem(i % 300, static_cast<uint16_t>(40 + t)));
        if (held.size() > 16) {
          FreeMem(held.front());
          held.erase(held.begin());
        }
      }
      for (void* p : held) FreeMem(p);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(HeapTotalBytes(), start);
}

TEST(CheckedHeap, CopyAtCutsToTheBlockWithA64BitEnd) {
  void* block = AllocMem(10, 50);
  const unsigned char src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    uint32_t offset, n;
    bool written;
    uint32_t copied;
  };
  const Case cases[] = {
      {2, 3, true, 3},            // fits
      {0, 10, true, 10},          // exactly the block
      {8, 5, true, 2},            // cut to the two bytes left
      {10, 1, false, 0},          // offset at the end: nothing fits
      {11, 1, false, 0},          // past the end
      {0xFFFFFFFFu, 2, false, 0}, // offset + n wraps in 32 bits
  };
  for (const Case& c : cases) {
    // The block is refilled with 0xEE before each case, so untouched bytes can be told from copied
    // ones.
    std::memset(block, 0xEE, 10);
    // The end offset + n is taken in 64 bits. In 32 bits, 0xFFFFFFFF + 2 wraps to 1 and would look
    // inside the block.
    void* at = MemCopyCheckedAt(block, c.offset, src, c.n, 4103);
    if (!c.written) {
      EXPECT_EQ(at, nullptr) << c.offset;
      for (int i = 0; i < 10; ++i) EXPECT_EQ(Bytes(block)[i], 0xEE) << c.offset;
      continue;
    }
    ASSERT_EQ(at, Bytes(block) + c.offset) << c.offset;
    for (uint32_t i = 0; i < 10; ++i) {
      const bool inCopy = i >= c.offset && i < c.offset + c.copied;
      EXPECT_EQ(Bytes(block)[i], inCopy ? src[i - c.offset] : 0xEE) << c.offset << " " << i;
    }
  }
  // The trailer still holds after the cut copies, so none ran past the block.
  EXPECT_EQ(Bytes(block)[10], 'K');
  // A null target, a null source or a zero length copies nothing and returns null. A copy that
  // fits returns the target.
  EXPECT_EQ(MemCopyChecked(nullptr, src, 4, 4103), nullptr);
  EXPECT_EQ(MemCopyChecked(block, nullptr, 4, 4103), nullptr);
  EXPECT_EQ(MemCopyChecked(block, src, 0, 4103), nullptr);
  EXPECT_EQ(MemCopyChecked(block, src, 4, 4103), block);
  EXPECT_EQ(std::memcmp(block, src, 4), 0);
  EXPECT_EQ(FreeMem(block), 1u);
}

TEST(WholeFile, ReadsUpTo128MiBAndRefusesMore) {
  TempDir dir;
  const std::string empty = dir.File("empty");
  ASSERT_TRUE(ReplaceWholeFile(dir.File(""), empty, nullptr, 0));
  // The outputs are preset to values the call must overwrite: an empty file reads as success with
  // size 0 and no block.
  uint32_t size = 77;
  void* block = &size;
  EXPECT_TRUE(ReadWholeFile(Utf8ToUtf16(empty), size, block));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(block, nullptr);

  const uint64_t start = QuietHeapTotal();
  const std::string limit = dir.File("limit");
  const std::string over = dir.File("over");
  // Two sparse files are made, one of exactly 128 MiB (0x8000000) and one a byte longer. Only
  // their first and last bytes are written, so they take almost no disk.
  for (const auto& [path, length] : {std::pair{limit, off_t{0x8000000}}, std::pair{over, off_t{0x8000001}}}) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "A", 1, 0), 1);
    ASSERT_EQ(pwrite(fd, "Z", 1, length - 1), 1);  // sparse in between
    close(fd);
  }
  size = 0;
  block = nullptr;
  ASSERT_TRUE(ReadWholeFile(Utf8ToUtf16(limit), size, block));
  ASSERT_EQ(size, 0x8000000u);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(CheckedBlockSize(block), 0x8000000u);
  EXPECT_EQ(Bytes(block)[0], 'A');
  // The middle byte lies in the hole and reads as zero.
  EXPECT_EQ(Bytes(block)[0x4000000], 0);
  EXPECT_EQ(Bytes(block)[0x7FFFFFF], 'Z');
  EXPECT_EQ(FreeMem(block), 1u);

  size = 5;
  block = &size;
  // Past the limit the call fails and leaves both outputs as they were. The unchanged total
  // afterwards shows nothing was kept.
  EXPECT_FALSE(ReadWholeFile(Utf8ToUtf16(over), size, block));
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(block, &size);
  EXPECT_FALSE(ReadWholeFile(Utf8ToUtf16(dir.File("missing")), size, block));
  EXPECT_EQ(HeapTotalBytes(), start);
}

TEST(WholeFile, ShortReadHandsNothingOver) {
  // sysfs attributes claim a page of length and hold a few bytes.
  const char* path = "/sys/devices/system/cpu/online";
  struct stat facts {};
  // The test needs an attribute whose stated size exceeds what a read returns, and is skipped when
  // none is found.
  if (stat(path, &facts) != 0 || facts.st_size <= 16) GTEST_SKIP() << "no sysfs attribute";
  const uint64_t start = QuietHeapTotal();
  uint32_t size = 9;
  void* block = &size;
  // A read shorter than the stated size fails, sets size 0 and block null, and frees its buffer,
  // as the unchanged total shows.
  EXPECT_FALSE(ReadWholeFile(Utf8ToUtf16(path), size, block));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(HeapTotalBytes(), start);
}

TEST(WholeFile, ReplaceWritesTheWholeFileOrLeavesTheOldOne) {
  TempDir dir;
  const std::string folder = dir.File("");
  const std::string path = dir.File(Utf16ToUtf8(u"donn\u00e9es-\u00fc.bin"));
  ASSERT_TRUE(ReplaceWholeFile(folder, path, "abc", 3));
  EXPECT_EQ(ReadAll(path), "abc");
  ASSERT_TRUE(ReplaceWholeFile(folder, path, "x", 1));
  EXPECT_EQ(ReadAll(path), "x");
  // A zero length writes an empty file whatever the pointer, and a null pointer with zero length
  // creates a new one.
  EXPECT_TRUE(ReplaceWholeFile(folder, path, "ignored", 0));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(ReplaceWholeFile(folder, dir.File("fresh"), nullptr, 0));
  EXPECT_TRUE(fs::exists(dir.File("fresh")));
  // No temporary file is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

  // A write that fails keeps the old file and leaves nothing beside it.
  ASSERT_TRUE(ReplaceWholeFile(folder, path, "old", 3));
  // Null data with a nonzero length fails, and the old content and the folder's two entries stay.
  EXPECT_FALSE(ReplaceWholeFile(folder, path, nullptr, 3));
  EXPECT_EQ(ReadAll(path), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
  // A target folder that does not exist makes the call fail.
  EXPECT_FALSE(ReplaceWholeFile(dir.File("no/such"), dir.File("no/such/folder"), "abc", 3));

  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // Writes to /dev/full fail for lack of space, so a nonzero write reports false. A zero-length
  // write succeeds, having nothing to write.
  EXPECT_FALSE(WriteFileGuarded(full, "abc", 3));
  EXPECT_TRUE(WriteFileGuarded(full, "abc", 0));
  close(full);
}

TEST(WholeFile, GuardedWriteFinishesPartialWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // One MiB is more than a pipe buffers at once, so the writer blocks and write returns partial
  // counts while the reader drains. The i * 7 pattern lets a lost or repeated chunk show in the
  // comparison.
  std::vector<unsigned char> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  std::vector<unsigned char> received;
  std::thread reader([&] {
    unsigned char chunk[4096];
    ssize_t got;
    while ((got = read(fds[0], chunk, sizeof chunk)) > 0) received.insert(received.end(), chunk, chunk + got);
  });
  EXPECT_TRUE(WriteFileGuarded(fds[1], data.data(), static_cast<uint32_t>(data.size())));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, data);
}

TEST(CheckedHeap, MemoryStatusFromTheKernelSummary) {
  TempDir dir;
  uint32_t total = 0, available = 0;
  // The real kernel summary only has to give plausible figures.
  ASSERT_TRUE(GetMemoryStatusMB(total, available));
  EXPECT_GT(total, 0u);
  EXPECT_LE(available, total);

  WriteMemInfo(dir.File("meminfo"), 0x1FFFFFFFFull, 1536);  // 8 TiB - 1 KiB
  SetMemInfoPath(dir.File("meminfo"));
  EXPECT_TRUE(GetMemoryStatusMB(total, available));
  // MemTotal 0x1FFFFFFFF kB divided by 1024 is 0x7FFFFF MB, and MemAvailable 1536 kB rounds down
  // to 1 MB.
  EXPECT_EQ(total, 0x7FFFFFu);
  EXPECT_EQ(available, 1u);
  SetMemInfoPath(dir.File("missing"));
  EXPECT_FALSE(GetMemoryStatusMB(total, available));
  SetMemInfoPath("");
}

// (event code, report text) in the order the sink received them.
using Reports = std::vector<std::pair<uint32_t, std::string>>;

// Heap reports travel the real way: queued, sent by the report thread, caught by a loopback sink.
class HeapReports : public testing::Test {
 protected:
  // The sink and the report thread are set up once for the suite. Opt-in is switched on, and
  // reports go to the loopback sink's own port.
  static void SetUpTestSuite() {
    sink_ = new ReportSink;
    SetMachineIdentityText("heap-test");
    SetOptedIn(true);
    SetReportEndpoints("127.0.0.1", "127.0.0.1");
    SetReportPort(sink_->Port());
    StartReportSendThread();
  }
  static void TearDownTestSuite() {
    SetMachineIdentityText("");
    SetOptedIn(false);
    SetReportPort(0);
    delete sink_;
    sink_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sink_->Port(), 0);
    // seen_ skips the packets of earlier tests, which share the sink.
    seen_ = sink_->Packets().size();
  }

  // The event reports made since the last call. A marker report goes last: the queue is sent in
  // order, so everything queued before it has arrived when the marker has.
  Reports NewReports() {
    const std::string marker = "heap-marker " + std::to_string(++markers_);
    SendEventReport(0, Utf8ToUtf16(marker), true);
    Reports found;
    // WaitFor waits until at least want packets have come, so each new packet is looked at once
    // and non-event packets are skipped. A wait that runs out ends the loop with a failure.
    for (size_t want = seen_ + 1; sink_->WaitFor(want, kHangBound); ++want) {
      const auto packets = sink_->Packets();
      const ReceivedReport& last = packets[want - 1];
      // The sink sees the text with a suffix appended, so the comparison adds the same suffix.
      if (last.isEvent && last.event.code == 0 && last.event.text == marker + " --7.3.6") {
        seen_ = want;
        return found;
      }
      if (last.isEvent) found.emplace_back(last.event.code, last.event.text);
    }
    ADD_FAILURE() << "the marker report never arrived";
    return found;
  }

  static ReportSink* sink_;
  size_t seen_ = 0;
  int markers_ = 0;
};
ReportSink* HeapReports::sink_ = nullptr;


TEST_F(HeapReports, DamagedTrailerIsReleasedReportedOncePerTagAndStaysCounted) {
  const uint64_t start = QuietHeapTotal();
  // The two blocks cost 64 + 9 = 73 and 16 + 9 = 25 in the total, and both stay counted after
  // their damaged frees.
  void* first = AllocMem(64, 4101);
  // Zero and 'X' are both trailers other than 'K'. Both blocks share tag 4101, so the two damages
  // give one report of kind 17.
  Bytes(first)[64] = 0;
  EXPECT_EQ(FreeMem(first), 1u);
  void* second = AllocMem(16, 4101);
  Bytes(second)[16] = 'X';
  EXPECT_EQ(FreeMem(second), 1u);
  EXPECT_EQ(NewReports(), (Reports{{17, "Mem end err: 4101   --7.3.6"}}));
  // Released, but both blocks stay in the total.
  EXPECT_EQ(WaitForHeapTotal(start + 73 + 25), start + 73 + 25);
}

TEST_F(HeapReports, DamagedHeaderIsRefusedAndReportedOnce) {
  const uint64_t start = QuietHeapTotal();
  void* block = AllocMem(8, 4102);
  unsigned char header[8];
  std::memcpy(header, Bytes(block) - 8, 8);
  // With the header broken, FreeMem returns 0 and keeps the block, and both copy forms refuse it
  // without writing. The two frees give one report under 999, and the two copies tagged 4104 give
  // one report under 4104.
  Bytes(block)[-8] = 'X';
  EXPECT_EQ(FreeMem(block), 0u);
  EXPECT_EQ(FreeMem(block), 0u);
  const unsigned char src[4] = {1, 2, 3, 4};
  EXPECT_EQ(MemCopyChecked(block, src, 4, 4104), nullptr);
  EXPECT_EQ(MemCopyCheckedAt(block, 0, src, 4, 4104), nullptr);
  EXPECT_EQ(Bytes(block)[0], 0);
  EXPECT_EQ(NewReports(), (Reports{{16, "Mem begin err: 999   --7.3.6"},
                                        {16, "Mem begin err: 4104   --7.3.6"}}));
  // Restoring the saved header makes the block freeable again, so the total returns to start.
  std::memcpy(Bytes(block) - 8, header, 8);
  EXPECT_EQ(FreeMem(block), 1u);
  EXPECT_EQ(WaitForHeapTotal(start), start);
}

TEST_F(HeapReports, OverlongCopyIsCutAndReportedOncePerTag) {
  const uint64_t start = QuietHeapTotal();
  void* block = AllocMem(8, 62);
  unsigned char src[20];
  for (int i = 0; i < 20; ++i) src[i] = static_cast<unsigned char>(0xA0 + i);
  // Copies of 20 and 9 bytes into 8 are cut to 8, and 5 bytes at offset 4 are cut to the 4 left.
  // All three share tag 4105 and give a single kind 18 report.
  EXPECT_EQ(MemCopyChecked(block, src, 20, 4105), block);
  EXPECT_EQ(std::memcmp(block, src, 8), 0);
  EXPECT_EQ(MemCopyChecked(block, src + 1, 9, 4105), block);
  EXPECT_EQ(MemCopyCheckedAt(block, 4, src, 5, 4105), Bytes(block) + 4);
  EXPECT_EQ(Bytes(block)[8], 'K');
  EXPECT_EQ(FreeMem(block), 1u);  // trailer intact: no kind 17
  EXPECT_EQ(NewReports(), (Reports{{18, "Mem oper: 4105   --7.3.6"}}));
  EXPECT_EQ(WaitForHeapTotal(start), start);
}

// The detail source handed to SetHeapUsageDetailSource. Its text appears in the first gigabyte
// report.
std::u16string StoreSummaryForTest() { return u"RealPartNum: 1  [0,42] [1,7] "; }

TEST_F(HeapReports, MemBigOncePerWholeGigabyteLevel) {
  constexpr uint64_t kGiB3 = uint64_t{3} << 30;
  SetHeapUsageDetailSource(&StoreSummaryForTest);
  const uint64_t start = QuietHeapTotal();
  // Starting below 1 GiB puts the first crossing at the 3 GiB level, so its report shows (start +
  // 3 GiB) >> 20 MB.
  ASSERT_LT(start, uint64_t{1} << 30);
  AddAllocatedBytes(kGiB3);                           // crosses 3 GiB
  SubAllocatedBytes(static_cast<uint32_t>(kGiB3 - 9)); // back below
  AddAllocatedBytes(kGiB3);                           // crosses 3 GiB again: nothing
  AddAllocatedBytes(kGiB3);                           // crosses 6 GiB: no summary
  SubAllocatedBytes(static_cast<uint32_t>(kGiB3 - 9));
  SubAllocatedBytes(static_cast<uint32_t>(kGiB3 - 9));
  SetHeapUsageDetailSource(nullptr);

  const auto reports = NewReports();
  ASSERT_EQ(reports.size(), 2u);
  const std::string firstMb = std::to_string((start + kGiB3) >> 20);
  EXPECT_EQ(reports[0], (std::pair<uint32_t, std::string>{
                            20, "Mem big: " + firstMb + "(MB)   RealPartNum: 1  [0,42] [1,7]  --7.3.6"}));
  unsigned mb = 0;
  char tail[32] = {};
  EXPECT_EQ(reports[1].first, 20u);
  ASSERT_EQ(std::sscanf(reports[1].second.c_str(), "Mem big: %u%31[^\n]", &mb, tail), 2)
      << reports[1].second;
  // A queued packet may still be counted when the total passes 6 GiB.
  EXPECT_GE(mb, (start + 2 * kGiB3) >> 20);
  EXPECT_LE(mb, ((start + 2 * kGiB3) >> 20) + 1);
  // The second report carries no detail text, only the unit and the suffix.
  EXPECT_STREQ(tail, "(MB) --7.3.6");
  EXPECT_EQ(WaitForHeapTotal(start), start);
}

TEST_F(HeapReports, AccountingUnderflowIsReportedAndKeepsTheTotal) {
  const uint64_t start = QuietHeapTotal();
  // Subtracting 0xFFFFFFF0 (4294967280) exceeds the total. The report gives the total cut to 32
  // bits and the amount, and the total is left as it was.
  SubAllocatedBytes(0xFFFFFFF0u);
  EXPECT_EQ(NewReports(), (Reports{{19, "Mem size: " + std::to_string(uint32_t(start)) +
                                                         "    free size: 4294967280 --7.3.6"}}));
  EXPECT_EQ(WaitForHeapTotal(start), start);
}

TEST_F(HeapReports, MemoryUsageReport) {
  TempDir dir;
  // 2048 * 1024 kB is 2048 MB, and 1024 * 1024 + 1023 kB rounds down to 1024 MB free.
  WriteMemInfo(dir.File("meminfo"), 2048 * 1024, 1024 * 1024 + 1023);
  SetMemInfoPath(dir.File("meminfo"));
  uint64_t start = QuietHeapTotal();
  // 12345 bytes shows as 12.06 KB (12345 / 1024 = 12.056), with 88 as the line figure.
  MemUsageReport(12345, 88);
  EXPECT_EQ(NewReports(), (Reports{{19, "line: 88  AllMem: 2048  Free: 1024  Use: " +
                                            Utf16ToUtf8(FormatByteSize(start)) +
                                            "  Alloc: 12.06(KB)   --7.3.6"}}));
  // Without the memory summary the line has no machine figures.
  SetMemInfoPath(dir.File("missing"));
  start = QuietHeapTotal();
  MemUsageReport(9, 89);
  SetMemInfoPath("");
  EXPECT_EQ(NewReports(),
            (Reports{{19, "Use: " + Utf16ToUtf8(FormatByteSize(start)) + "  Alloc: 9(B)   --7.3.6"}}));
}

// The fatal path runs in a child process: the death tests re-run this binary for one test.
class CheckedHeapDeath : public testing::Test {
 protected:
  // Threadsafe style starts the child by re-executing the binary, so threads started by earlier
  // tests do not carry over into it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // A machine of 1 MiB, so a 2 MiB request is beyond its physical memory.
  static void BecomeSmallMachine(const TempDir& dir) {
    // 1024 kB makes a 1 MiB machine, and the language line gives the text the fatal path prints.
    WriteMemInfo(dir.File("meminfo"), 1024, 512);
    SetMemInfoPath(dir.File("meminfo"));
    AddLanguageLine(u"AllocMemFailed:Not enough memory");
    SetLanguageLoaded(true);
  }
};

// 2 << 20 is 2 MiB, printed as 2.00(MB) after the message text.
TEST_F(CheckedHeapDeath, RequestBeyondPhysicalMemoryEndsTheProgram) {
  TempDir dir;
  EXPECT_EXIT(
      {
        BecomeSmallMachine(dir);
        AllocMem(2 << 20, 77);
      },
      testing::ExitedWithCode(1), "Not enough memory: 2\\.00\\(MB\\)");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Leaves room for what the process already maps, not for 256 MiB more.
void CapAddressSpace() {
  long pages = 0;
  // The first field of statm is the process size in pages. The cap is that size plus 64 MiB, so a
  // 256 MiB request cannot be mapped, and a failed read leaves a 64 MiB cap.
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  struct rlimit cap {};
  cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64 << 20);
  setrlimit(RLIMIT_AS, &cap);
}

// The memory summary is not faked here, so the exit comes from the allocation failing under the
// capped address space.
TEST_F(CheckedHeapDeath, FailedAllocationEndsTheProgram) {
  EXPECT_EXIT(
      {
        AddLanguageLine(u"AllocMemFailed:Not enough memory");
        SetLanguageLoaded(true);
        CapAddressSpace();
        AllocMem(256u << 20, 78);
      },
      testing::ExitedWithCode(1), "Not enough memory: 256\\.00\\(MB\\)");
}
#endif

// A bridge whose message box itself runs out of memory: the fatal path is entered again on the
// same thread and must end the process instead of recursing.
class ExhaustedBridge : public UiBridge {
 public:
  bool IsUiThread() const override { return true; }

 protected:
  // Queued work is dropped.
  void Enqueue(std::function<void()>) override {}
  uint32_t ShowMessageBoxOnUi(const std::u16string&, const std::u16string&,
                              const std::u16string&) override {
    // Asking for 3 MiB on a 1 MiB machine enters the fatal path again from inside its own message
    // box.
    AllocMem(3 << 20, 79);
    return 0;
  }
};

// The expected size 3145737 is 3 << 20 (3145728) plus the 9 bytes of header and trailer, under the
// inner request's tag 79.
TEST_F(CheckedHeapDeath, FatalPathEnteredAgainExitsAtOnce) {
  TempDir dir;
  EXPECT_EXIT(
      {
        BecomeSmallMachine(dir);
        static ExhaustedBridge bridge;
        InstallUiBridge(&bridge);
        AllocMem(2 << 20, 77);
      },
      testing::ExitedWithCode(1), "Alloc mem failed! size 3145737 tag 79");
}

}  // namespace
