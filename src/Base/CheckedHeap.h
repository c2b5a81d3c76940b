// The checked heap: the allocator of every engine buffer and record, and the whole-file helpers
// that move files into and out of its blocks.
//
// A block of `size` data bytes is one allocation of size + 9 bytes: a header (magic 0x4B43 "CK",
// a 16-bit call-site tag, the 32-bit size), the zero-filled data, and one trailer byte 'K'.
// Guard damage is reported once per tag; an allocation that cannot be satisfied ends the program
// in an orderly way.
//
// Lock order: a component's own lock, then HeapErrorLock, then HeapTotalsLock or the report
// queue's lock; the last two take no other lock.
#pragma once

#include <cstdint>
#include <string>

constexpr uint16_t kCheckedMagic = 0x4B43;
constexpr uint8_t kCheckedTrailer = 0x4B;
constexpr uint32_t kCheckedHeaderSize = 8;
constexpr uint32_t kCheckedOverhead = 9;
constexpr uint32_t kBadMagicTag = 999;
constexpr uint16_t kReadWholeFileTag = 31;

// Event codes of the heap's reports.
constexpr uint32_t kMemBeginErr = 16;  // header magic wrong
constexpr uint32_t kMemEndErr = 17;    // trailer wrong
constexpr uint32_t kMemOperErr = 18;   // checked copy longer than the block
constexpr uint32_t kMemUsageEvent = 19;
constexpr uint32_t kMemBigEvent = 20;

// Zero-filled data of `size` bytes. Never returns null: a request that cannot be met (the
// allocation fails, or it is larger than the machine's physical memory, which overcommit would
// otherwise grant and the kernel later punish) ends the program through the fatal path (message
// "AllocMemFailed", report, exit code 1). Size 0 gives a valid empty block.
void* AllocMem(uint32_t size, uint16_t tag);
// A block as AllocMem gives it, whose whole 2 MiB pages inside are advised to the kernel as huge
// pages: for large tables filled from the start, one page fault per 2 MiB instead of 512. Pages
// never written stay unbacked either way.
void* AllocMemHugePages(uint32_t size, uint16_t tag);
// 1 when released (or p is null), 0 when refused because the header magic is wrong.
uint32_t FreeMem(void* p);
// Copies n bytes to the start of a checked block, cut to its size. Null when dest or src is null,
// n is 0 or the magic is wrong.
void* MemCopyChecked(void* dest, const void* src, uint32_t n, uint32_t tag);
// Copies n bytes to dest + offset, cut to what fits; the address written to, or null when nothing
// can be written.
void* MemCopyCheckedAt(void* dest, uint32_t offset, const void* src, uint32_t n, uint32_t tag);
// The data size recorded in a block's header (0 for null).
uint32_t CheckedBlockSize(const void* p);

// Kinds 16, 17 and 18; each tag is reported at most once per run.
void ReportMemError(uint32_t kind, uint32_t tag);
void AddAllocatedBytes(uint64_t n);
// Given a block's data size; subtracts size + 9.
void SubAllocatedBytes(uint32_t size);
void MemUsageReport(uint64_t size, uint32_t tag);
std::u16string HeapUsageDetail();
// The found-file store fills in the summary of its volumes; until then the detail is empty.
// The source runs under HeapTotalsLock: it must not allocate from this heap, nor wait for a lock
// that anyone holds while allocating (the store's own lock among them).
void SetHeapUsageDetailSource(std::u16string (*source)());

// Sum of size + 9 over all live blocks (damaged-trailer blocks stay counted).
uint64_t HeapTotalBytes();

// Physical memory and what is available, in MiB, from the kernel's memory summary.
bool GetMemoryStatusMB(uint32_t& totalMB, uint32_t& availableMB);
// Where the memory summary is read ("/proc/meminfo" when empty). Tests point it at a file of
// their own to stand for a smaller machine.
void SetMemInfoPath(const std::string& path);

constexpr uint32_t kMaxWholeFileBytes = 0x8000000;  // 128 MiB
// Reads a whole file into a new checked block (tag 31). An empty file gives size 0 and no block.
bool ReadWholeFile(const std::u16string& path, uint32_t& size, void*& block);
// Writes n bytes to an open descriptor; true only when every byte was written.
bool WriteFileGuarded(int fd, const void* buffer, uint32_t n);
// Replaces the file at path (in folder) whole: a new temporary file beside it (mode 0600), written,
// synced and renamed over it, then the folder synced. False, with the old file untouched, when any
// step failed.
bool ReplaceWholeFile(const std::string& folder, const std::string& path, const void* buffer, uint32_t n);

// Pauses 200 ms, then releases the pending blocks with FreeMem's checks.
void FlushPendingBuffers();
