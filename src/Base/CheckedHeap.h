// The checked heap: the allocator of every engine buffer and record, and the whole-file helpers
// that move files into and out of its blocks.
//
// A block of `size` data bytes is one allocation of size + 9 bytes: a header (magic 0x4B43 "CK",
// a 16-bit call-site tag, the 32-bit size), the zero-filled data, and one trailer byte 'K'.
// Guard damage is reported once per tag; an allocation that cannot be satisfied ends the program
// in an orderly way.
#pragma once

#include <cstdint>
#include <string>

constexpr uint16_t kCheckedMagic = 0x4B43;
constexpr uint8_t kCheckedTrailer = 0x4B;
constexpr uint32_t kCheckedOverhead = 9;
constexpr uint32_t kBadMagicTag = 999;

// Zero-filled data of `size` bytes. Never returns null: a request that cannot be met ends the
// program through the fatal path (message "AllocMemFailed", report, exit code 1).
void* AllocMem(uint32_t size, uint16_t tag);
// 1 when released (or p is null), 0 when refused because the header magic is wrong.
uint32_t FreeMem(void* p);
void* MemCopyChecked(void* dest, const void* src, uint32_t n, uint32_t tag);
void* MemCopyCheckedAt(void* dest, uint32_t offset, const void* src, uint32_t n, uint32_t tag);
// The data size recorded in a block's header (0 for null).
uint32_t CheckedBlockSize(const void* p);

void ReportMemError(uint32_t kind, uint32_t tag);
void AddAllocatedBytes(uint64_t n);
void SubAllocatedBytes(uint32_t size);
void MemUsageReport(uint64_t size, uint32_t tag);
std::u16string HeapUsageDetail();
// The found-file store fills in the summary of its volumes; until then the detail is empty.
void SetHeapUsageDetailSource(std::u16string (*source)());

// Sum of size + 9 over all live blocks (damaged-trailer blocks stay counted).
uint64_t HeapTotalBytes();

bool GetMemoryStatusMB(uint32_t& totalMB, uint32_t& availableMB);

constexpr uint32_t kMaxWholeFileBytes = 0x8000000;  // 128 MiB
// Reads a whole file into a new checked block (tag 31). An empty file gives size 0 and no block.
bool ReadWholeFile(const std::u16string& path, uint32_t& size, void*& block);
// Writes n bytes to an open descriptor; true only when every byte was written.
bool WriteFileGuarded(int fd, const void* buffer, uint32_t n);
// Creates (truncating) or appends to a file and writes the buffer. False when the file cannot be
// opened or a write, flush or close fails.
bool WriteWholeFile(const std::u16string& path, bool append, const void* buffer, uint32_t n);

void AddPendingBuffer(void* block);
void FlushPendingBuffers();
