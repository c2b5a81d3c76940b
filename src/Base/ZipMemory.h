// Members of a zip archive held in memory (the plain configuration package).
#pragma once

#include <cstdint>
#include <string_view>

// The largest member we inflate unless the caller names another limit.
constexpr uint32_t kMaxZipEntryBytes = 0x8000000;  // 128 MiB

// Finds the member whose name equals `entryName` without regard to ASCII case and inflates it whole
// into a new checked-heap block (tag 60) that the caller owns and releases with FreeMem. True with
// the block and its size. False, with no block left, when the archive cannot be opened, the member
// is missing, declares 0 bytes or more than `maxSize`, cannot be read, or inflates to another
// length or checksum than it declares. The zip bytes are only read.
bool ExtractZipEntryToMemory(const void* zip, uint32_t zipSize, std::u16string_view entryName,
                             void*& buffer, uint32_t& size, uint32_t maxSize = kMaxZipEntryBytes);
