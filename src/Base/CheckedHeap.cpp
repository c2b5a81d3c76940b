/*
 * Implements the checked heap. AllocMem wraps each calloc'd block in an 8-byte header and one
 * trailer byte; release and the copy helpers check those guards before trusting the recorded size.
 * A running total of live bytes under its own lock drives the once-per-gigabyte "Mem big" reports,
 * and the fatal path reads it too. Physical memory is read once from the memory summary and caps
 * any single request. The whole-file helpers read files into these blocks and write them out.
 */
#include "Base/CheckedHeap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Base/EventReport.h"
#include "Base/LanguageTable.h"
#include "Base/OsVersion.h"
#include "Base/SizeText.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Platform/UiBridge.h"

namespace {

// Block header as it sits in memory before the data: magic u16, tag u16, size u32.
constexpr size_t kMagicOffset = 0;
constexpr size_t kTagOffset = 2;
constexpr size_t kSizeOffset = 4;
// Ties this layout to the header's constants: 2 + 2 + 4 header bytes plus one trailer byte.
static_assert(kCheckedHeaderSize == 8 && kCheckedOverhead == kCheckedHeaderSize + 1);

// On the fatal path, when the OS version text contains "32" and the total is above this, the
// "NeedUseOs64" advice is added.
constexpr uint64_t kOs64AdviceBytes = 0x44C00000;  // 1100 MiB
// level = total >> 30, so 3.5 GiB gives level 3.
constexpr uint64_t kMemBigStep = 30;               // "Mem big" levels are whole GiB

// Every object here is constant-initialised, so allocations made by other files' static
// initialisers find them ready.
constinit std::mutex g_heapTotalsLock;
constinit uint64_t g_heapTotal = 0;
// Only rises, so each whole GiB from 3 up is reported once, even if the total falls and climbs
// again.
constinit uint32_t g_reportedLevel = 0;

constinit std::mutex g_heapErrorLock;
// Tags already reported by ReportMemError, of any kind.
constinit std::vector<uint32_t> g_reportedTags;

constinit std::mutex g_pendingBufferLock;
constinit std::vector<void*> g_pendingBuffers;

// Null until SetHeapUsageDetailSource, and then the detail is empty.
constinit std::atomic<std::u16string (*)()> g_detailSource{nullptr};

constinit std::mutex g_memInfoLock;
// Empty means "/proc/meminfo".
constinit std::string g_memInfoPath;
// Physical memory in bytes: kNotRead until first needed, 0 when the summary could not be read.
constexpr uint64_t kNotRead = ~uint64_t{0};
constinit std::atomic<uint64_t> g_physicalBytes{kNotRead};

// Set while this thread is on the fatal path: an allocation failing inside the reporting must
// not start the path again.
thread_local bool t_inFatalPath = false;

// Valid only for pointers that AllocMem returned: the header sits 8 bytes before the data.
unsigned char* HeaderOf(const void* data) {
  return static_cast<unsigned char*>(const_cast<void*>(data)) - kCheckedHeaderSize;
}

uint16_t ReadMagic(const unsigned char* header) {
  uint16_t v;
  std::memcpy(&v, header + kMagicOffset, sizeof v);
  return v;
}

uint16_t ReadTag(const unsigned char* header) {
  uint16_t v;
  std::memcpy(&v, header + kTagOffset, sizeof v);
  return v;
}

uint32_t ReadSize(const unsigned char* header) {
  uint32_t v;
  std::memcpy(&v, header + kSizeOffset, sizeof v);
  return v;
}

// snprintf cuts the output to 127 bytes.
std::u16string Format(const char* format, auto... args) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return Utf8ToUtf16(buffer);
}

// Reads "MemTotal" and "MemAvailable" (kB) from the memory summary without touching any heap,
// since the fatal path asks too.
bool ReadMemInfo(uint64_t& totalKb, uint64_t& availableKb) {
  // A stack buffer: an override path of 256 bytes or more makes the read fail instead of being
  // cut.
  char path[256] = "/proc/meminfo";
  {
    std::lock_guard lock(g_memInfoLock);
    if (!g_memInfoPath.empty()) {
      if (g_memInfoPath.size() >= sizeof path) return false;
      std::memcpy(path, g_memInfoPath.c_str(), g_memInfoPath.size() + 1);
    }
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Anything past 8191 bytes is not read; one byte is kept for the terminating NUL.
  char text[8192];
  size_t used = 0;
  while (used < sizeof text - 1) {
    const ssize_t got = read(fd, text + used, sizeof text - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  close(fd);
  text[used] = '\0';

  bool haveTotal = false, haveAvailable = false;
  // Splits the text into lines in place; the values are in kB.
  for (char* line = text; line && *line;) {
    char* next = std::strchr(line, '\n');
    if (next) *next++ = '\0';
    unsigned long long kb = 0;
    if (std::sscanf(line, "MemTotal: %llu", &kb) == 1) {
      totalKb = kb;
      haveTotal = true;
    } else if (std::sscanf(line, "MemAvailable: %llu", &kb) == 1) {
      availableKb = kb;
      haveAvailable = true;
    }
    line = next;
  }
  return haveTotal && haveAvailable;
}

uint64_t PhysicalMemoryBytes() {
  // Two threads racing here may both read the file, but both store the same value. A cached 0
  // turns off the size cap in AllocMem.
  uint64_t bytes = g_physicalBytes.load(std::memory_order_relaxed);
  if (bytes != kNotRead) return bytes;
  uint64_t totalKb = 0, availableKb = 0;
  bytes = ReadMemInfo(totalKb, availableKb) ? totalKb << 10 : 0;
  g_physicalBytes.store(bytes, std::memory_order_relaxed);
  return bytes;
}

// Last words when the fatal path is entered a second time on one thread: plain write(2) from a
// stack buffer, no heap, no locks.
[[noreturn]] void ExitReentered(uint64_t size, uint32_t tag) {
  char line[128];
  const int n = std::snprintf(line, sizeof line, "Alloc mem failed! size %llu tag %u\n",
                              static_cast<unsigned long long>(size), tag);
  if (n > 0) {
    const ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(n));
    (void)ignored;
  }
  _exit(1);
}

[[noreturn]] void AllocFatal(uint64_t size, uint32_t tag) {
  // An allocation failing while this thread reports goes straight to ExitReentered instead of
  // looping.
  if (t_inFatalPath) ExitReentered(size, tag);
  t_inFatalPath = true;

  MemUsageReport(size, tag);
  // The size shown includes the 9 guard bytes, since AllocMem passes its total.
  std::u16string message = GetLangText(u"AllocMemFailed") + u": " + FormatByteSize(size);
  if (GetOsVersionText().find(u"32") != std::u16string::npos &&
      HeapTotalBytes() > kOs64AdviceBytes) {
    message += u"\n" + GetLangText(u"NeedUseOs64");
  }
  ShowMessage(message);
  // This function is declared noreturn, so ReportException must not return here.
  ReportException(1, u"Alloc mem failed!");
}

// Releases a block with the checks every release applies. Result as FreeMem's.
uint32_t ReleaseChecked(void* p) {
  if (!p) return 1;
  unsigned char* header = HeaderOf(p);
  // The block is not freed. The tag field cannot be trusted, so 999 is reported in its place.
  if (ReadMagic(header) != kCheckedMagic) {
    ReportMemError(kMemBeginErr, kBadMagicTag);
    return 0;
  }
  const uint32_t size = ReadSize(header);
  // The trailer sits right after the data, at header + 8 + size.
  if (header[kCheckedHeaderSize + size] != kCheckedTrailer) {
    // The block is gone but its bytes stay in the total: the damage shows in later reports.
    ReportMemError(kMemEndErr, ReadTag(header));
    std::free(header);
    return 1;
  }
  // Only a release with both guards intact lowers the total.
  SubAllocatedBytes(size);
  std::free(header);
  return 1;
}

}  // namespace

void* AllocMem(uint32_t size, uint16_t tag) {
  // Computed in 64 bits: a size of 0xFFFFFFFF plus 9 does not wrap.
  const uint64_t total = uint64_t{size} + kCheckedOverhead;
  const uint64_t physical = PhysicalMemoryBytes();
  // When the summary could not be read (physical 0), there is no cap.
  if (physical != 0 && total > physical) AllocFatal(total, tag);
  // calloc: large blocks come zeroed from the system without being written (the 64 MiB read ring
  // of every scan among them).
  auto* header = static_cast<unsigned char*>(std::calloc(1, total));
  if (!header) AllocFatal(total, tag);
  AddAllocatedBytes(total);

  std::memcpy(header + kMagicOffset, &kCheckedMagic, sizeof kCheckedMagic);
  std::memcpy(header + kTagOffset, &tag, sizeof tag);
  std::memcpy(header + kSizeOffset, &size, sizeof size);
  // For size 16: header bytes 0 to 7, data 8 to 23, trailer at 24, 25 bytes in all.
  header[kCheckedHeaderSize + size] = kCheckedTrailer;
  return header + kCheckedHeaderSize;
}

void* AllocMemHugePages(uint32_t size, uint16_t tag) {
  void* block = AllocMem(size, tag);
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(block);
  // Example: begin 0x1000010 and size 8 MiB give first 0x1200000 and end 0x1800000, so 6 MiB is
  // advised. A block that spans no whole aligned 2 MiB page gets no advice.
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (begin + size) & ~(kHugePage - 1);
  // Advice only: where the kernel has no huge page to give, small pages serve as before.
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  return block;
}

uint32_t FreeMem(void* p) { return ReleaseChecked(p); }

// Reads the header without checking its magic.
uint32_t CheckedBlockSize(const void* p) { return p ? ReadSize(HeaderOf(p)) : 0; }

void* MemCopyChecked(void* dest, const void* src, uint32_t n, uint32_t tag) {
  if (!dest || !src || n == 0) return nullptr;
  const unsigned char* header = HeaderOf(dest);
  // Here the caller's tag is reported, unlike release, which reports 999.
  if (ReadMagic(header) != kCheckedMagic) {
    ReportMemError(kMemBeginErr, tag);
    return nullptr;
  }
  const uint32_t size = ReadSize(header);
  if (size < n) {
    ReportMemError(kMemOperErr, tag);
    n = size;
  }
  std::memcpy(dest, src, n);
  return dest;
}

void* MemCopyCheckedAt(void* dest, uint32_t offset, const void* src, uint32_t n, uint32_t tag) {
  if (!dest || !src) return nullptr;
  const unsigned char* header = HeaderOf(dest);
  if (ReadMagic(header) != kCheckedMagic) {
    ReportMemError(kMemBeginErr, tag);
    return nullptr;
  }
  const uint32_t size = ReadSize(header);
  // The sum is taken in 64 bits so offset + n cannot wrap. With size 100 and offset 90, n = 20 is
  // cut to 10; offset 100 gives null.
  if (uint64_t{size} < uint64_t{offset} + n) {
    ReportMemError(kMemOperErr, tag);
    if (offset >= size) return nullptr;
    n = size - offset;
  }
  unsigned char* target = static_cast<unsigned char*>(dest) + offset;
  std::memcpy(target, src, n);
  return target;
}

void ReportMemError(uint32_t kind, uint32_t tag) {
  std::lock_guard lock(g_heapErrorLock);
  // One entry per tag whatever the kind, so a tag already reported for its header is not reported
  // again for its trailer.
  for (uint32_t reported : g_reportedTags) {
    if (reported == tag) return;
  }
  const char* format = kind == kMemBeginErr ? "Mem begin err: %u  "
                       : kind == kMemEndErr ? "Mem end err: %u  "
                                            : "Mem oper: %u  ";
  const std::u16string text = Format(format, tag);
  SendEventReport(kind, text, true);
  Trace(text);
  g_reportedTags.push_back(tag);
}

void AddAllocatedBytes(uint64_t n) {
  std::u16string text;
  {
    std::lock_guard lock(g_heapTotalsLock);
    g_heapTotal += n;
    const uint64_t level = g_heapTotal >> kMemBigStep;
    // Crossing 3 GiB reports "Mem big: 3072(MB)"; the usage detail is appended only for levels 3
    // to 5.
    if (level >= 3 && level > g_reportedLevel) {
      text = Format("Mem big: %u(MB)", static_cast<unsigned>(g_heapTotal >> 20));
      if (level <= 5) text += u"   " + HeapUsageDetail();
      g_reportedLevel = static_cast<uint32_t>(level);
    }
  }
  if (!text.empty()) SendEventReport(kMemBigEvent, text, true);
}

void SubAllocatedBytes(uint32_t size) {
  const uint64_t amount = uint64_t{size} + kCheckedOverhead;
  std::u16string text;
  {
    std::lock_guard lock(g_heapTotalsLock);
    // When a release would take the total below zero, the total is left as it is and a "Mem size"
    // report is sent.
    if (g_heapTotal >= amount) {
      g_heapTotal -= amount;
    } else {
      text = Format("Mem size: %u    free size: %u", static_cast<unsigned>(g_heapTotal), size);
    }
  }
  if (!text.empty()) SendEventReport(kMemUsageEvent, text, true);
}

uint64_t HeapTotalBytes() {
  std::lock_guard lock(g_heapTotalsLock);
  return g_heapTotal;
}

void MemUsageReport(uint64_t size, uint32_t tag) {
  std::u16string text;
  {
    std::lock_guard lock(g_heapTotalsLock);
    text = u"Use: " + FormatByteSize(g_heapTotal) + u"  Alloc: " + FormatByteSize(size) + u"  ";
  }
  uint32_t totalMB = 0, availableMB = 0;
  // When the summary can be read, the tag and the machine's memory in MiB are put in front of the
  // text.
  if (GetMemoryStatusMB(totalMB, availableMB)) {
    text = Format("line: %u  AllMem: %u  Free: %u  ", tag, totalMB, availableMB) + text;
  }
  Trace(text);
  SendEventReport(kMemUsageEvent, text, true);
}

std::u16string HeapUsageDetail() {
  auto* source = g_detailSource.load();
  return source ? source() : std::u16string();
}

void SetHeapUsageDetailSource(std::u16string (*source)()) { g_detailSource.store(source); }

bool GetMemoryStatusMB(uint32_t& totalMB, uint32_t& availableMB) {
  uint64_t totalKb = 0, availableKb = 0;
  if (!ReadMemInfo(totalKb, availableKb)) return false;
  totalMB = static_cast<uint32_t>(totalKb >> 10);
  availableMB = static_cast<uint32_t>(availableKb >> 10);
  return true;
}

void SetMemInfoPath(const std::string& path) {
  {
    std::lock_guard lock(g_memInfoLock);
    g_memInfoPath = path;
  }
  // Clears the cached physical size so the next AllocMem reads the new file.
  g_physicalBytes.store(kNotRead);
}

bool ReadWholeFile(const std::u16string& path, uint32_t& size, void*& block) {
  const int fd = open(Utf16ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  struct stat facts {};
  if (fstat(fd, &facts) != 0) return false;
  // A reported size of 0 or less gives an empty result, whatever reading might yield.
  const uint64_t length = facts.st_size > 0 ? static_cast<uint64_t>(facts.st_size) : 0;
  if (length == 0) {
    size = 0;
    block = nullptr;
    return true;
  }
  // Refused before any allocation is made.
  if (length > kMaxWholeFileBytes) return false;

  const auto wanted = static_cast<uint32_t>(length);
  void* data = AllocMem(wanted, kReadWholeFileTag);
  uint32_t done = 0;
  while (done < wanted) {
    // Reads by offset in a loop over short reads. An end of file met early, such as a file that
    // shrank, frees the block and fails.
    const ssize_t got = pread(fd, static_cast<unsigned char*>(data) + done, wanted - done, done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<uint32_t>(got);
  }
  if (done < wanted) {
    FreeMem(data);
    size = 0;
    block = nullptr;
    return false;
  }
  size = wanted;
  block = data;
  return true;
}

bool WriteFileGuarded(int fd, const void* buffer, uint32_t n) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  uint32_t done = 0;
  while (done < n) {
    const ssize_t put = write(fd, bytes + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, so the loop cannot spin forever.
    if (put <= 0) return false;
    done += static_cast<uint32_t>(put);
  }
  return true;
}

bool ReplaceWholeFile(const std::string& folder, const std::string& path, const void* buffer, uint32_t n) {
  // The temporary file is made in the same folder, so the rename replaces the file in one step.
  // mkostemp fills in the XXXXXX and creates the file with mode 0600.
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteFileGuarded(fd, buffer, n) && fsync(fd) == 0;
  // The descriptor is always closed, and a failing close fails the whole write.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    // On any failure the temporary file is removed and the old file is left as it was.
    unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced does not change the result.
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

void FlushPendingBuffers() {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lock(g_pendingBufferLock);
  // Blocks with a bad magic are reported and not freed, but they are dropped from the list all the
  // same.
  for (void* block : g_pendingBuffers) ReleaseChecked(block);
  g_pendingBuffers.clear();
}
