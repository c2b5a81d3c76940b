// A checked-heap byte buffer released on scope exit, for the sector buffers of the table and
// boot-sector readers.
#pragma once

#include <cstdint>
#include <memory>

#include "Base/CheckedHeap.h"

struct CheckedHeapDeleter {
  void operator()(uint8_t* p) const { FreeMem(p); }
};
using HeapBytes = std::unique_ptr<uint8_t, CheckedHeapDeleter>;

// Zero-filled; never null (an allocation that cannot be met ends the program).
inline HeapBytes AllocHeapBytes(uint32_t size, uint16_t tag) {
  return HeapBytes(static_cast<uint8_t*>(AllocMem(size, tag)));
}
