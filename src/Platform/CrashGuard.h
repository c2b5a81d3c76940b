// The crash guard: when the process dies of a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP, SIGSYS) it leaves a crash record in the data folder, uploads it to the report server
// and lets the process end by the same signal.
//
// The signal handler runs on an alternate stack (so a stack overflow of the main thread is caught
// too) and does only async-signal-safe work: it posts the crash event, copies the signal, the
// fault address and the registers into storage set aside at start-up, wakes the writer thread
// that InstallCrashGuard started, and waits for it at most kCrashWriterTimeoutMs. The writer is an
// ordinary thread, so it may format, allocate and talk to the network; if it hangs (the fault may
// have left a lock held) the time-out still ends the process.
//
// The crash record is a format of our own (see EncodeCrashRecord), named
// "<build><brand>3_0_<machine identity>_<hhmm>.dmp" and always shorter than 256 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Named semaphore posted once per crash, so a process waiting on it learns of the crash.
constexpr const char* kCrashEventName = "/KRW_Crash_{FC1A0E29-3523-4152-B110-3340363E5DE7}";
constexpr uint32_t kCrashWriterTimeoutMs = 10000;
constexpr size_t kCrashStackBytes = 64 * 1024;
constexpr size_t kCrashDumpPathMaxUnits = 519;

struct CrashGuardOptions {
  const char* eventName = kCrashEventName;
  uint32_t writerTimeoutMs = kCrashWriterTimeoutMs;
  // Runs on the writer thread before it writes anything (tests make it hang). Null: none.
  void (*beforeWrite)() = nullptr;
};

// Installs the guard: the crash event, the writer thread, the alternate stack of the calling
// thread and the signal handlers. Call it first thing in main, before any other thread exists.
// Later calls do nothing. False when the handlers could not be installed.
bool InstallCrashGuard(const CrashGuardOptions& options = {});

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

// The crash record, little-endian, written field by field:
//   header   "UNCR", u16 format version 1, u16 header size 16, u32 section count, u32 total size
//   sections u32 type, u32 data size, the data:
//     1 fault      i32 signal, i32 si_code, u64 fault address, u32 thread id, u32 process id,
//                  u64 time (seconds since 1970, UTC)
//     2 registers  u32 arch, u32 count, count x u64
//     3 stack      u64 address of the first byte, then the bytes from the stack pointer up
//     4 maps       the text of /proc/self/maps, cut to what fits
//     5 build id   the executable's GNU build id
constexpr uint32_t kCrashRecordVersion = 1;
constexpr uint32_t kCrashRecordHeaderSize = 16;
constexpr uint32_t kCrashSectionHeaderSize = 8;
constexpr uint32_t kCrashFaultSectionSize = 32;
constexpr uint32_t kCrashSectionFault = 1;
constexpr uint32_t kCrashSectionRegisters = 2;
constexpr uint32_t kCrashSectionStack = 3;
constexpr uint32_t kCrashSectionMaps = 4;
constexpr uint32_t kCrashSectionBuildId = 5;
// The largest record written: one byte short of the upload limit.
constexpr size_t kCrashRecordMaxBytes = 262143;

// Writes the record into out (capacity bytes, at most kCrashRecordMaxBytes are used); the maps
// text is cut so the record fits. Returns the record's size, 0 when even the record without maps
// does not fit. Allocates nothing.
size_t EncodeCrashRecord(const CrashCapture& capture, const std::byte* stack, size_t stackSize,
                         const char* maps, size_t mapsSize, const std::byte* buildId, size_t buildIdSize,
                         std::byte* out, size_t capacity);

// A crash record read back (tests, tools).
struct CrashRecord {
  CrashCapture capture;
  uint64_t stackAddress = 0;
  std::vector<std::byte> stack;
  std::string maps;
  std::vector<std::byte> buildId;
};
// False unless the bytes are one whole record whose sections all lie inside it.
bool DecodeCrashRecord(const std::byte* data, size_t size, CrashRecord& out);

// The body of the writer thread: writes the record of the capture, uploads it and sends the
// "Exit exception" event. 1 when a record was written. Nothing at all when the application is
// exiting.
uint32_t WriteCrashDumpThread(const CrashCapture& capture);
// Sends the file as a crash-dump packet (type 2) to the report server when it holds 1 byte up to
// one byte short of 256 KiB.
void UploadCrashDump(const std::u16string& path);
// The folder crash records go to: the data folder, with its trailing '/'.
std::u16string GetCrashDumpFolder();
// "%u%s%u_%s_%s_%02u%02u.dmp" with the build number, the brand word (its first letter only for
// the own brands), 3, "0", the machine identity text, the hour and the minute. Characters that
// may not stand in a file name become '_'.
std::u16string MakeCrashDumpName(uint32_t hour, uint32_t minute);
// The part after the last '/'; the whole text when there is none or it stands at index 0.
std::u16string FileNameOfPath(std::u16string_view path);
