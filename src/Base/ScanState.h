// The scan-state word, owned by the window that shows the scan: the scan threads, the parsers
// started from the device page and the error report all read or set it through its address.
#pragma once

#include <atomic>
#include <cstdint>

using ScanState = std::atomic<uint32_t>;
constexpr uint32_t kScanRunning = 0;        // also the handler's state while it organises results
constexpr uint32_t kScanPaused = 1;         // only the reader waits; the handler drains the ring
constexpr uint32_t kScanStopRequested = 2;  // stop, back, device-loss cancel, application exit
constexpr uint32_t kScanFinished = 3;       // the reader read its plan; the handler after organising
