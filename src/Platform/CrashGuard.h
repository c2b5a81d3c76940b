// The crash guard: when the process dies of a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP, SIGSYS) it hands what it caught to a writer and lets the process end by the same
// signal.
//
// The signal handler runs on an alternate stack (so a stack overflow of the main thread is caught
// too) and does only async-signal-safe work: it posts the crash event, copies the signal, the
// fault address and the registers into storage set aside at start-up, wakes the writer thread
// that InstallCrashGuard started, and waits for it at most kCrashWriterTimeoutMs. The writer
// thread takes a snapshot (the faulting thread's stack bytes, the process's memory map and the
// executable's build id, all into storage set aside at start-up) and calls the writer given to
// InstallCrashGuard, which keeps the crash in a form of its own. If the writer hangs (the fault
// may have left a lock held) the time-out still ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

// Named semaphore posted once per crash, so a process waiting on it learns of the crash.
constexpr const char* kCrashEventName = "/KRW_Crash_{FC1A0E29-3523-4152-B110-3340363E5DE7}";
constexpr uint32_t kCrashWriterTimeoutMs = 10000;
constexpr size_t kCrashStackBytes = 64 * 1024;
// The memory-map text of the snapshot is cut to this many bytes.
constexpr size_t kCrashMapsMaxBytes = 262143;

// What the signal handler keeps of a crash.
constexpr uint32_t kCrashArchUnknown = 0;
constexpr uint32_t kCrashArchX86_64 = 1;   // registers: the 23 gregs of the kernel's sigcontext order
constexpr uint32_t kCrashArchAArch64 = 2;  // registers: x0-x30, sp, pc, pstate
constexpr size_t kCrashMaxRegisters = 34;
struct CrashCapture {
  int32_t signal = 0;
  int32_t code = 0;            // si_code
  uint64_t faultAddress = 0;   // si_addr of SIGSEGV, SIGBUS, SIGILL and SIGFPE; 0 otherwise
  uint32_t threadId = 0;       // kernel thread id of the faulting thread
  uint32_t processId = 0;
  uint64_t unixTime = 0;
  uint32_t arch = kCrashArchUnknown;
  uint32_t registerCount = 0;
  uint64_t registers[kCrashMaxRegisters] = {};
  uint64_t stackPointer = 0;
};

// Everything the writer gets; the bytes live in the guard's own storage.
struct CrashSnapshot {
  const CrashCapture* capture = nullptr;
  const std::byte* stack = nullptr;  // from the stack pointer up, at most kCrashStackBytes
  size_t stackSize = 0;
  const char* maps = nullptr;        // the text of /proc/self/maps
  size_t mapsSize = 0;
  const std::byte* buildId = nullptr;  // the executable's GNU build id
  size_t buildIdSize = 0;
};

// Runs on the writer thread once per crash. It should allocate nothing before its record is safe:
// the fault may have come from inside the allocator, with its lock held.
using CrashWriter = void (*)(const CrashSnapshot& snapshot);

struct CrashGuardOptions {
  const char* eventName = kCrashEventName;
  uint32_t writerTimeoutMs = kCrashWriterTimeoutMs;
  // Runs on the writer thread before anything else (tests make it hang). Null: none.
  void (*beforeWrite)() = nullptr;
  // Keeps the crash. Null: the crash is only signalled and the process ends.
  CrashWriter writer = nullptr;
};

// Installs the guard: the crash event, the writer thread, the alternate stack of the calling
// thread and the signal handlers. Call it first thing in main, before any other thread exists.
// Later calls do nothing. False when the handlers could not be installed.
bool InstallCrashGuard(const CrashGuardOptions& options = {});
