// Bookkeeping of the counted worker threads (deep scan and its handlers, device enumeration, file
// and scan-save jobs). A new scan is refused while any of them is still winding down.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

// Number of counted worker threads alive; 0 when none runs.
extern std::atomic<int32_t> LiveThreadCount;

// The first act of a counted worker thread: counts it and traces its name and system thread id.
void ThreadBegin(std::u16string_view threadName);
// The last act of a counted worker thread, with the same name.
void ThreadEnd(std::u16string_view threadName);
