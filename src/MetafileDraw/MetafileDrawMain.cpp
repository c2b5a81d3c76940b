// unearth-metafile: the metafile drawer. The imaging kit starts it for each WMF or EMF it is asked
// to decode (Recover/Imaging/MetafileDrawer.h): a fault of the libraries that read metafiles ends
// this process and costs the file its picture, nothing else.
//
//   unearth-metafile BOX MAXSIDE CPUSECONDS  < metafile  > header + pixels
//
// BOX 0 draws the metafile at its own size, else fitted into BOX x BOX; no side passes MAXSIDE.
// CPUSECONDS is the processor time the drawing may take. Output (MetafileWire.h): the header, then
// width x height RGBA pixels. Any exit but 0 means no picture.
//
// The bytes it draws come from damaged disks and go through libraries with a history of memory
// faults, and the program may run as root: before it reads a byte, the drawer
//   - limits itself: address space, CPU time, no file writes, few open files, no core dump, a
//     lower CPU priority;
//   - closes every descriptor but its standard three (its input, its output, /dev/null);
//   - loads the font configuration (the only files it may want to write, its caches, are written
//     now or never);
//   - started as root, becomes nobody (no supplementary groups); keeps no capability, in any set,
//     and can gain none (no_new_privs);
//   - installs a seccomp filter that ends it at any call but those of drawing: reading, files
//     opened for reading only (fonts, the converters' tables), writing to its output, memory,
//     threads, time and its end. Opening anything for writing, sockets, device controls, other
//     processes and programs all end it.
// A drawer that cannot confine itself draws nothing (exit 4).
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "MetafileDraw/MetafileDraw.h"
#include "Recover/Imaging/MetafileWire.h"

#ifdef UNEARTH_METAFILE_FORBIDDEN_CALLS
// Only in the tests' build of the drawer (tests/fixtures/MetafileForbiddenCalls.cpp): tries one call
// the confinement forbids, once confined, and returns the exit code that tells how it went.
int TryForbiddenCall(const char* call, const char* path);
#endif

namespace {

[[noreturn]] void SetupFailed() { _exit(kMetafileExitSetup); }

void Limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  if (setrlimit(resource, &limit) != 0) SetupFailed();
}

void LimitSelf(rlim_t cpuSeconds) {
  Limit(RLIMIT_CORE, 0, 0);
  Limit(RLIMIT_FSIZE, 0, 0);
  // The soft limit sends SIGXCPU, which the imaging kit reads as a drawing that ran out of time;
  // the hard one a second later kills a drawer that ignored it.
  Limit(RLIMIT_CPU, cpuSeconds, cpuSeconds + 1);
  Limit(RLIMIT_AS, kMetafileAddressSpace, kMetafileAddressSpace);
  // A write past the file-size limit fails with EFBIG instead of ending the process: the font
  // cache may try to write, and failing that is harmless.
  signal(SIGXFSZ, SIG_IGN);
  if (close_range(3, ~0U, 0) != 0) SetupFailed();
  Limit(RLIMIT_NOFILE, 32, 32);
  // Behind the program's own threads for the CPU: a grid of thumbnails being drawn never slows
  // the window.
  setpriority(PRIO_PROCESS, 0, 10);
}

// Root becomes nobody; every capability goes, from every set, and none can come back.
void DropPrivileges() {
  if (getuid() == 0 || geteuid() == 0) {
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (const passwd* nobody = getpwnam("nobody")) {
      uid = nobody->pw_uid;
      gid = nobody->pw_gid;
    }
    if (uid == 0 || gid == 0) SetupFailed();
    // The bounding set, while root may still change it (past the kernel's last capability
    // the read fails).
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
      if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) SetupFailed();
    }
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) SetupFailed();
    if (getuid() == 0 || geteuid() == 0 || getgid() == 0 || getegid() == 0) SetupFailed();
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) SetupFailed();
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) SetupFailed();
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) SetupFailed();
}

// The calls drawing needs; the filter ends the drawer at any other.
void InstallFilter() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) SetupFailed();
  bool ok = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
  auto rule = [&](uint32_t action, const char* name, std::initializer_list<scmp_arg_cmp> args = {}) {
    const int call = seccomp_syscall_resolve_name(name);
    if (call == __NR_SCMP_ERROR) return;  // not a call of this machine
    ok = ok && seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(args.size()),
                                      args.size() ? args.begin() : nullptr) == 0;
  };
  auto allow = [&](const char* name, std::initializer_list<scmp_arg_cmp> args = {}) { rule(SCMP_ACT_ALLOW, name, args); };
  for (const char* name :
       {// reading what it holds or opened
        "read", "readv", "pread64", "preadv", "lseek", "close", "fstat", "newfstatat", "stat", "lstat", "statx",
        "fstatfs", "statfs", "access", "faccessat", "faccessat2", "readlink", "readlinkat", "getdents64",
        "fadvise64", "getcwd", "poll", "ppoll",
        // memory
        "mmap", "munmap", "mremap", "mprotect", "brk", "madvise",
        // threads and signals of its own
        "futex", "set_robust_list", "set_tid_address", "rseq", "sched_yield", "sched_getaffinity",
        "rt_sigprocmask", "rt_sigaction", "rt_sigreturn", "sigaltstack", "restart_syscall", "eventfd2",
        // time, randomness and facts about itself
        "clock_gettime", "clock_getres", "gettimeofday", "nanosleep", "clock_nanosleep", "getrandom", "sysinfo",
        "uname", "getpid", "gettid", "getuid", "geteuid", "getgid", "getegid", "getrlimit",
        // its end
        "exit", "exit_group"}) {
    allow(name);
  }
  // Its output, and the standard error the libraries may warn on.
  for (const char* name : {"write", "writev"}) {
    allow(name, {SCMP_A0_32(SCMP_CMP_EQ, STDOUT_FILENO)});
    allow(name, {SCMP_A0_32(SCMP_CMP_EQ, STDERR_FILENO)});
  }
  // Files opened for reading only: fonts and the converters' tables are found as a drawing needs
  // them. Creating, truncating, appending and writing end the drawer before the kernel looks at
  // the path. (O_TMPFILE without its O_DIRECTORY part: folders are read.)
  const scmp_datum_t writing = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);
  allow("openat", {SCMP_A2_32(SCMP_CMP_MASKED_EQ, writing, O_RDONLY)});
  allow("open", {SCMP_A1_32(SCMP_CMP_MASKED_EQ, writing, O_RDONLY)});
  for (int command : {F_GETFD, F_SETFD, F_GETFL, F_SETFL}) allow("fcntl", {SCMP_A1_32(SCMP_CMP_EQ, command)});
  // Threads only, never a new process. clone3 hides its flags from the filter: told it does not
  // exist, the C library falls back to clone.
  allow("clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
  rule(SCMP_ACT_ERRNO(ENOSYS), "clone3");
  for (int option : {PR_SET_NAME, PR_GET_NAME}) allow("prctl", {SCMP_A0_32(SCMP_CMP_EQ, option)});
  // Its own limits may be read (the C library's getrlimit), never set.
  allow("prlimit64", {SCMP_A0_32(SCMP_CMP_EQ, 0), SCMP_A2_64(SCMP_CMP_EQ, 0)});
  // abort() and raise() signal the drawer itself, and end it as they should.
  allow("tgkill", {SCMP_A0_32(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()))});
  // "Is this a terminal?" (a library about to warn) is told no; every other device control ends it.
  rule(SCMP_ACT_ERRNO(ENOTTY), "ioctl", {SCMP_A1_32(SCMP_CMP_EQ, TCGETS)});
  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  if (!ok) SetupFailed();
}

void ConfineSelf() {
  // The font configuration and caches are loaded first, with the caches of the user the program
  // runs as (nobody has none of its own, and would scan every font folder a system cache lacks),
  // and before the filter, which would end the drawer at a cache write (the file-size limit
  // refuses it here).
  FcInit();
  DropPrivileges();
  InstallFilter();
}

bool ReadAll(std::vector<uint8_t>& bytes) {
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read(0, chunk, sizeof chunk);
    if (n == 0) return !bytes.empty();
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (bytes.size() + static_cast<size_t>(n) > kMetafileMaxInput) return false;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

bool WriteAll(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size) {
    const ssize_t n = write(1, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendPicture(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  uint8_t header[kMetafileHeaderBytes];
  EncodeMetafileHeader(width, height, header);
  return WriteAll(header, sizeof header) && WriteAll(rgba.data(), rgba.size());
}

// A decimal argument from 1 (0 when allowed) to most; false for anything else.
bool Argument(const char* text, unsigned long least, unsigned long most, unsigned long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value >= least && value <= most;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef UNEARTH_METAFILE_FORBIDDEN_CALLS
  if (argc < 4 || argc > 6) return kMetafileExitSetup;
#else
  if (argc != 4) return kMetafileExitSetup;
#endif
  unsigned long box = 0, maxSide = 0, cpuSeconds = 0;
  if (!Argument(argv[1], 0, kMetafileMaxSide, box) || !Argument(argv[2], 1, kMetafileMaxSide, maxSide) ||
      !Argument(argv[3], 1, kMetafileMaxCpuSeconds, cpuSeconds)) {
    return kMetafileExitSetup;
  }
  LimitSelf(cpuSeconds);
  ConfineSelf();
#ifdef UNEARTH_METAFILE_FORBIDDEN_CALLS
  if (argc > 4) return TryForbiddenCall(argv[4], argc > 5 ? argv[5] : "");
#endif
  std::vector<uint8_t> bytes;
  if (!ReadAll(bytes)) return kMetafileExitUndrawable;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  const int drawn =
      DrawMetafile(bytes, static_cast<uint32_t>(box), static_cast<uint32_t>(maxSide), width, height, rgba);
  if (drawn != kMetafileExitDrawn) return drawn;
  return SendPicture(width, height, rgba) ? kMetafileExitDrawn : kMetafileExitUndrawable;
}
