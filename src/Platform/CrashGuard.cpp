#include "Platform/CrashGuard.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>


namespace {

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr size_t kBuildIdMaxBytes = 64;

// Everything the handler and the writer fill is set aside here, so a crash needs no allocation
// before its record is on disk.
CrashCapture g_capture;
std::byte g_stackCopy[kCrashStackBytes];
char g_mapsText[kCrashMapsMaxBytes];
std::byte g_buildId[kBuildIdMaxBytes];
size_t g_buildIdSize = 0;

// Set by InstallCrashGuard before the handlers exist, read-only afterwards.
int g_wakePipe[2] = {-1, -1};  // handler -> writer: "a crash is captured"
int g_donePipe[2] = {-1, -1};  // writer -> handler: "the record is done"
sem_t* g_crashEvent = SEM_FAILED;
uint32_t g_timeoutMs = kCrashWriterTimeoutMs;
void (*g_beforeWrite)() = nullptr;
CrashWriter g_writer = nullptr;
bool g_writerStarted = false;

std::atomic<bool> g_installed{false};
std::atomic<pid_t> g_crashOwner{0};  // the thread whose crash is being recorded
std::atomic<pid_t> g_writerTid{0};

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// ---- In the signal handler: async-signal-safe calls only ----

void CaptureRegisters(void* context, CrashCapture& capture) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (!uc) return;
#if defined(__x86_64__)
  capture.arch = kCrashArchX86_64;
  capture.registerCount = NGREG;
  for (int i = 0; i < NGREG; ++i) capture.registers[i] = static_cast<uint64_t>(uc->uc_mcontext.gregs[i]);
  capture.stackPointer = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  capture.arch = kCrashArchAArch64;
  capture.registerCount = 34;
  for (int i = 0; i < 31; ++i) capture.registers[i] = uc->uc_mcontext.regs[i];
  capture.registers[31] = uc->uc_mcontext.sp;
  capture.registers[32] = uc->uc_mcontext.pc;
  capture.registers[33] = uc->uc_mcontext.pstate;
  capture.stackPointer = uc->uc_mcontext.sp;
#else
  (void)uc;
#endif
}

bool WaitForWriter() {
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsedMs >= g_timeoutMs) return false;
    struct pollfd done {g_donePipe[0], POLLIN, 0};
    int ready = poll(&done, 1, static_cast<int>(g_timeoutMs - elapsedMs));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Puts the default action back and lets the signal end the process as soon as the handler
// returns. The signal is blocked while its handler runs, so the raise only takes effect then; a
// fault that came from an instruction would come back anyway, a signal that was sent would not.
void EndWithDefaultAction(int signo) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
  raise(signo);
}

void OnUnhandledException(int signo, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const pid_t tid = CurrentTid();
  pid_t owner = 0;
  if (!g_crashOwner.compare_exchange_strong(owner, tid)) {
    if (owner != tid && tid != g_writerTid.load()) {
      // Another thread's crash is being recorded; its handler ends the process.
      for (;;) {
        struct timespec second {1, 0};
        nanosleep(&second, nullptr);
      }
    }
    EndWithDefaultAction(signo);  // a fault inside the guard itself
    errno = savedErrno;
    return;
  }
  if (g_crashEvent != SEM_FAILED) sem_post(g_crashEvent);

  if (tid != g_writerTid.load() && g_writerStarted) {
    CrashCapture& capture = g_capture;
    capture.signal = signo;
    capture.code = info ? info->si_code : 0;
    bool fault = signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE;
    capture.faultAddress = info && fault ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    capture.threadId = static_cast<uint32_t>(tid);
    capture.processId = static_cast<uint32_t>(getpid());
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    capture.unixTime = static_cast<uint64_t>(now.tv_sec);
    CaptureRegisters(context, capture);

    ssize_t woke;
    do {
      woke = write(g_wakePipe[1], "!", 1);
    } while (woke < 0 && errno == EINTR);
    if (woke == 1) WaitForWriter();
  }
  EndWithDefaultAction(signo);
  errno = savedErrno;
}

// ---- Set up at start-up ----

int FindOwnBuildId(struct dl_phdr_info* info, size_t, void*) {
  // The first object reported is the executable itself.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    const size_t align = header.p_align == 8 ? 8 : 4;
    const auto* note = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
    size_t left = header.p_memsz;
    while (left >= 12) {
      uint32_t nameSize, descSize, type;
      std::memcpy(&nameSize, note, 4);
      std::memcpy(&descSize, note + 4, 4);
      std::memcpy(&type, note + 8, 4);
      size_t namePadded = (static_cast<size_t>(nameSize) + align - 1) / align * align;
      size_t descPadded = (static_cast<size_t>(descSize) + align - 1) / align * align;
      if (left - 12 < namePadded || left - 12 - namePadded < descPadded) break;
      if (type == NT_GNU_BUILD_ID && nameSize == 4 && std::memcmp(note + 12, "GNU", 4) == 0) {
        g_buildIdSize = descSize < kBuildIdMaxBytes ? descSize : kBuildIdMaxBytes;
        std::memcpy(g_buildId, note + 12 + namePadded, g_buildIdSize);
        return 1;
      }
      note += 12 + namePadded + descPadded;
      left -= 12 + namePadded + descPadded;
    }
  }
  return 1;
}

// ---- On the writer thread ----

size_t ReadOwnMaps(char* out, size_t capacity) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t size = 0;
  while (size < capacity) {
    ssize_t n = read(fd, out + size, capacity - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  close(fd);
  return size;
}

bool ParseHex(const char*& p, const char* end, uint64_t& value) {
  value = 0;
  const char* start = p;
  for (; p < end; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') digit = *p - '0';
    else if (*p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
    else break;
    if (p - start >= 16) return false;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  return p > start;
}

// The end of the readable mapping that holds the address, 0 when none does.
uint64_t ReadableMappingEnd(const char* maps, size_t size, uint64_t address) {
  const char* p = maps;
  const char* end = maps + size;
  while (p < end) {
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!lineEnd) lineEnd = end;
    uint64_t low, high;
    const char* q = p;
    if (ParseHex(q, lineEnd, low) && q < lineEnd && *q == '-' && ParseHex(++q, lineEnd, high) &&
        lineEnd - q >= 2 && q[0] == ' ' && q[1] == 'r' && low <= address && address < high) {
      return high;
    }
    p = lineEnd + 1;
  }
  return 0;
}

size_t CopyStack(uint64_t stackPointer, const char* maps, size_t mapsSize) {
  if (stackPointer == 0) return 0;
  uint64_t mappingEnd = ReadableMappingEnd(maps, mapsSize, stackPointer);
  if (mappingEnd == 0) return 0;
  size_t n = mappingEnd - stackPointer < kCrashStackBytes ? static_cast<size_t>(mappingEnd - stackPointer)
                                                          : kCrashStackBytes;
  // Read through the kernel, so a mapping that changed since the maps were read gives a short
  // copy instead of a second fault.
  struct iovec local {g_stackCopy, n};
  struct iovec remote {reinterpret_cast<void*>(stackPointer), n};
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got >= 0) return static_cast<size_t>(got);
  if (errno != ENOSYS && errno != EPERM) return 0;
  std::memcpy(g_stackCopy, reinterpret_cast<const void*>(stackPointer), n);
  return n;
}

void WriterMain() {
  g_writerTid.store(CurrentTid());
  // Every signal sent to the process goes to another thread, so a crash signal sent from outside
  // is recorded like any other. A fault of this thread itself ends the process at once: the kernel
  // does not hold back a blocked signal that an instruction raised.
  sigset_t blocked;
  sigfillset(&blocked);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  char byte;
  for (;;) {
    ssize_t n = read(g_wakePipe[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  if (g_beforeWrite) g_beforeWrite();
  if (g_writer) {
    CrashSnapshot snapshot;
    snapshot.capture = &g_capture;
    snapshot.mapsSize = ReadOwnMaps(g_mapsText, sizeof g_mapsText);
    snapshot.maps = g_mapsText;
    snapshot.stackSize = CopyStack(g_capture.stackPointer, g_mapsText, snapshot.mapsSize);
    snapshot.stack = g_stackCopy;
    snapshot.buildId = g_buildId;
    snapshot.buildIdSize = g_buildIdSize;
    g_writer(snapshot);
  }
  ssize_t done;
  do {
    done = write(g_donePipe[1], "!", 1);
  } while (done < 0 && errno == EINTR);
  // The faulting thread ends the process now.
  for (;;) pause();
}

bool InstallAltStack() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* area = mmap(nullptr, kAltStackBytes + page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (area == MAP_FAILED) return false;
  mprotect(area, page, PROT_NONE);  // an overflow of the handler faults instead of running on
  stack_t stack {};
  stack.ss_sp = static_cast<char*>(area) + page;
  stack.ss_size = kAltStackBytes;
  return sigaltstack(&stack, nullptr) == 0;
}

}  // namespace

bool InstallCrashGuard(const CrashGuardOptions& options) {
  if (g_installed.exchange(true)) return true;
  g_timeoutMs = options.writerTimeoutMs;
  g_beforeWrite = options.beforeWrite;
  g_writer = options.writer;
  if (options.eventName) g_crashEvent = sem_open(options.eventName, O_CREAT, 0600, 0);
  dl_iterate_phdr(FindOwnBuildId, nullptr);

  if (pipe2(g_wakePipe, O_CLOEXEC) == 0 && pipe2(g_donePipe, O_CLOEXEC) == 0) {
    std::thread(WriterMain).detach();
    g_writerStarted = true;
  }
  InstallAltStack();

  struct sigaction action {};
  action.sa_sigaction = OnUnhandledException;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  bool ok = true;
  for (int signo : kGuardedSignals) ok = sigaction(signo, &action, nullptr) == 0 && ok;
  return ok;
}

