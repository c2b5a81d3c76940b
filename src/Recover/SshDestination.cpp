/*
 * Reads sshfs command lines and remote places, tells whether a host names this machine, and asks
 * ssh itself where an sshfs destination leads. ParseSshfsCommandLine collects the place and the
 * options bound for ssh. ResolveSshDestination builds an `ssh -G` command from them, runs it
 * through RunAsUser and reads hostname, user and port from its output. ThisMachine reads the
 * interface addresses once, on first need, so one object can answer many HoldsAddress and Names
 * calls. SftpServerStartFolder takes the -d folder of an sftp server command and expands its
 * percent escapes.
 */
#include "Recover/SshDestination.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <strings.h>

#include "Base/Paths.h"

namespace {

// Lowers only A to Z; every other byte, UTF-8 included, passes unchanged, so host names compare
// the same in any locale.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The ssh_config options sshfs hands to ssh when they come among its -o options ("Key=value",
// the key in any case); every other -o option is its own or FUSE's.
constexpr const char* kSshfsSshOptions[] = {
    "AddressFamily", "BatchMode", "BindAddress", "BindInterface", "CertificateFile", "CheckHostIP", "Cipher", "Ciphers",
    "Compression", "CompressionLevel", "ConnectionAttempts", "ConnectTimeout", "ControlMaster", "ControlPath",
    "ControlPersist", "FingerprintHash", "GlobalKnownHostsFile", "GSSAPIAuthentication", "GSSAPIDelegateCredentials",
    "HostbasedAuthentication", "HostbasedKeyTypes", "HostKeyAlgorithms", "HostKeyAlias", "HostName", "IdentitiesOnly",
    "IdentityFile", "IdentityAgent", "IPQoS", "KbdInteractiveAuthentication", "KbdInteractiveDevices", "KexAlgorithms",
    "LocalCommand", "LogLevel", "MACs", "NumberOfPasswordPrompts", "PasswordAuthentication", "PermitLocalCommand",
    "PKCS11Provider", "Port", "PreferredAuthentications", "ProxyCommand", "ProxyJump", "ProxyUseFdpass",
    "PubkeyAcceptedKeyTypes", "PubkeyAuthentication", "RekeyLimit", "RevokedHostKeys", "RhostsRSAAuthentication",
    "ServerAliveCountMax", "ServerAliveInterval", "SmartcardDevice", "StrictHostKeyChecking", "TCPKeepAlive",
    "UpdateHostKeys", "UsePrivilegedPort", "UserKnownHostsFile", "VerifyHostKeyDNS", "VisualHostKey"};

// Matches only when the text before the first '=' has exactly a listed key's length and equals it
// ignoring case: "port=22" matches "Port", while "Portx=1", "=x" and an item with no '=' match
// nothing.
bool IsSshOption(const std::string& item) {
  const size_t eq = item.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  return std::any_of(std::begin(kSshfsSshOptions), std::end(kSshfsSshOptions), [&](const char* key) {
    return std::strlen(key) == eq && strncasecmp(item.c_str(), key, eq) == 0;
  });
}

// The items of a FUSE option list: separated by commas, a backslash taking the next character as
// it is.
std::vector<std::string> OptionItems(const std::string& list) {
  // Starts with one empty item, so "" gives one empty item and "a,,b" gives "a", "" and "b".
  // "a\,b,c" gives "a,b" and "c", and a lone backslash at the end is kept as a character.
  std::vector<std::string> items(1);
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '\\' && i + 1 < list.size()) {
      items.back() += list[++i];
    } else if (list[i] == ',') {
      items.emplace_back();
    } else {
      items.back() += list[i];
    }
  }
  return items;
}

// Splits on spaces and tabs only, with no quoting: "ssh -i 'my key'" gives four words.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  for (size_t from = 0; from < text.size();) {
    from = text.find_first_not_of(" \t", from);
    if (from == std::string::npos) break;
    // std::min turns npos into the text's size, so the last word runs to the end.
    const size_t end = std::min(text.find_first_of(" \t", from), text.size());
    words.push_back(text.substr(from, end - from));
    from = end;
  }
  return words;
}

// Bounds on `ssh -G`: what it prints, and how long it may take (it reads files and may look names
// up; a configuration's "Match exec" runs a command).
constexpr size_t kMaxSshOutput = 1 << 20;
constexpr auto kSshTimeBound = std::chrono::seconds(10);

// Runs argv as uid/gid (when this program may take those ids) in "/", with a bare environment,
// no standard input, no descriptor of this program's but its output into a pipe; its output, or
// false when it could not be run, failed, printed too much or did not end in time.
bool RunAsUser(const std::string& program, const std::vector<std::string>& argv, uid_t uid, gid_t gid, std::string& out) {
  // Ids change only when running as root and the wanted ids are not root's own. Otherwise the
  // child keeps this program's ids, and the run is refused unless the effective uid already is
  // `uid`; the gid is not checked then.
  const bool become = geteuid() == 0 && (uid != 0 || gid != getegid());
  if (!become && geteuid() != uid) return false;
  std::vector<gid_t> groups;
  if (become) {
    // The user's own groups, looked up before the fork: the child only makes system calls.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
      // The first call offers room for 64 groups. A larger count it reports, below 65536, gets a
      // second call with that much room, and a failure of that call leaves no groups.
      int count = 64;
      groups.resize(static_cast<size_t>(count));
      if (getgrouplist(entry.pw_name, gid, groups.data(), &count) < 0 && count > 64 && count < 65536) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(entry.pw_name, gid, groups.data(), &count) < 0) count = 0;
      }
      groups.resize(static_cast<size_t>(std::max(count, 0)));
    }
    // With no groups found, the child gets the login's group alone.
    if (groups.empty()) groups.push_back(gid);
  }
  std::vector<char*> args;
  // The pointers point into argv's strings, which outlive execve. The const_cast only meets
  // execve's char* parameter type.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment is built before the fork, so the child needs no allocation.
  char pathVariable[] = "PATH=/usr/local/bin:/usr/bin:/bin";
  char localeVariable[] = "LC_ALL=C";
  char* environment[] = {pathVariable, localeVariable, nullptr};
  const long maxFd = sysconf(_SC_OPEN_MAX);
  // The close loop's upper limit is used only where close_range fails; it is clamped to 1024 to
  // 2^20, which covers a sysconf result of -1 or a huge limit.
  const int lastFd = static_cast<int>(std::clamp<long>(maxFd, 1024, 1 << 20));
  int pipeFds[2];
  // With O_CLOEXEC, the read end never reaches the program. The write end reaches it only as its
  // standard output, because dup2 clears the flag on the copy.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }
  if (pid == 0) {
    // Its own process group, so that whatever it starts ends with it when it is stopped.
    setpgid(0, 0);
    const int nullFd = open("/dev/null", O_RDWR);
    // Standard input and error come from /dev/null and output goes into the pipe. Any failure
    // exits with 127, which the parent reads as a failed run.
    if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(pipeFds[1], 1) < 0 || dup2(nullFd, 2) < 0) _exit(127);
    // close_range closes every descriptor from 3 up. Where the kernel refuses it, the loop closes
    // descriptors up to lastFd.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
      for (int fd = 3; fd < lastFd; ++fd) close(fd);
    }
    // Groups and gid are set before the uid, since setgroups and setgid need root, which setuid
    // gives up. The closing getuid/geteuid check makes the child exit unless it now runs as `uid`
    // alone.
    if (become && (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0 ||
                   getuid() != uid || geteuid() != uid))
      _exit(127);
    if (chdir("/") != 0) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask passes through fork and execve; it is emptied so the program gets signals as
    // usual.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), args.data(), environment);
    _exit(127);
  }
  // The parent must close its write end, or read would never see end of file after the child
  // exits.
  close(pipeFds[1]);
  const auto deadline = std::chrono::steady_clock::now() + kSshTimeBound;
  bool ended = false, tooMuch = false;
  char buffer[4096];
  // Each poll waits only for the time left to one deadline, so all the reading together stays
  // within kSshTimeBound. EINTR retries without ending the loop.
  while (!ended && !tooMuch) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop as ended; the exit status then decides the
    // result.
    if (n <= 0) {
      ended = true;
    } else if (out.size() + static_cast<size_t>(n) > kMaxSshOutput) {
      tooMuch = true;
    } else {
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  close(pipeFds[0]);
  // A child that has not ended (timeout, too much output, a poll error) is killed with its whole
  // process group, so commands ssh started die too. waitpid then reaps it in every case.
  if (!ended) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output counts only when the pipe reached end of file and the program exited with status 0; a
  // death by signal fails WIFEXITED.
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool ParseRemotePlace(std::string_view text, RemotePlace& place) {
  place = {};
  const size_t scheme = text.find("://");
  if (scheme != std::string_view::npos && scheme > 0 && text.substr(0, scheme).find('/') == std::string_view::npos) {
    std::string_view authority = text.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority[0] == '[') {
      authority = authority.substr(1, authority.find(']') == std::string_view::npos ? 0 : authority.find(']') - 1);
    } else {
      authority = authority.substr(0, authority.find(':'));
    }
    if (authority.empty()) return false;
    place.host = authority;
    place.address = true;
    return true;
  }
  size_t hostEnd;
  const size_t bracket = text.find('[');
  const size_t firstColon = text.find(':');
  // Example: "bob@[fe80::1]:/data" gives user "bob", host "fe80::1" and path "/data"; a '[' that
  // follows anything but '@' is refused.
  if (bracket != std::string_view::npos && bracket < firstColon) {
    // A v6 address in brackets, after an optional user.
    const size_t close = text.find(']', bracket);
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    if (bracket > 0 && text[bracket - 1] != '@') return false;
    place.user = bracket > 0 ? std::string(text.substr(0, bracket - 1)) : std::string();
    place.host = text.substr(bracket + 1, close - bracket - 1);
    hostEnd = close + 1;
  } else {
    // The host follows the last '@' before the first colon: "a@b@h:p" gives user "a@b", host "h"
    // and path "p". "host:" gives an empty path.
    if (firstColon == std::string_view::npos || firstColon == 0) return false;
    const std::string_view userHost = text.substr(0, firstColon);
    if (userHost.find('/') != std::string_view::npos) return false;  // a list of paths ("/a:/b")
    const size_t at = userHost.rfind('@');
    if (at != std::string_view::npos) place.user = userHost.substr(0, at);
    place.host = userHost.substr(at == std::string_view::npos ? 0 : at + 1);
    hostEnd = firstColon;
  }
  place.path = text.substr(hostEnd + 1);
  // An empty host, or a user holding '/', is no place.
  return !place.host.empty() && place.user.find('/') == std::string::npos;
}

bool ThisMachine::HoldsAddress(int family, const void* address) {
  if (family == AF_INET) {
    const auto* bytes = static_cast<const unsigned char*>(address);
    if (bytes[0] == 127 || std::all_of(bytes, bytes + 4, [](unsigned char b) { return b == 0; })) return true;
  } else if (family == AF_INET6) {
    const auto* v6 = static_cast<const in6_addr*>(address);
    if (IN6_IS_ADDR_LOOPBACK(v6) || IN6_IS_ADDR_UNSPECIFIED(v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(v6)) return HoldsAddress(AF_INET, v6->s6_addr + 12);
  } else {
    return false;
  }
  Load();
  // Load stores a v4 address in the first 4 bytes of a zeroed in6_addr, so only those bytes are
  // compared for AF_INET.
  const size_t size = family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
  return std::any_of(addresses_.begin(), addresses_.end(), [&](const std::pair<int, in6_addr>& own) {
    return own.first == family && std::memcmp(&own.second, address, size) == 0;
  });
}

void ThisMachine::Load() {
  // loaded_ is set before getifaddrs, so a failure is not retried and leaves the list empty. Only
  // v4 and v6 entries are kept.
  if (loaded_) return;
  loaded_ = true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    in6_addr bytes{};
    if (a->ifa_addr->sa_family == AF_INET) {
      std::memcpy(&bytes, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, sizeof(in_addr));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      bytes = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    addresses_.emplace_back(a->ifa_addr->sa_family, bytes);
  }
  freeifaddrs(list);
}

bool ThisMachine::Names(const std::string& host) {
  // The name is lowered, and a trailing dot and a "%scope" are dropped: "LocalHost." becomes
  // "localhost", and "fe80::1%eth0" becomes "fe80::1".
  std::string name = LowerAscii(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (const size_t scope = name.find('%'); scope != std::string::npos) name.resize(scope);
  static constexpr std::string_view kLoopbackNames[] = {"localhost", "localhost.localdomain", "localhost6",
                                                        "localhost6.localdomain6", "ip6-localhost", "ip6-loopback"};
  if (std::find(std::begin(kLoopbackNames), std::end(kLoopbackNames), name) != std::end(kLoopbackNames)) return true;
  if (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0) return true;
  in6_addr address{};
  if (inet_pton(AF_INET, name.c_str(), &address) == 1) return HoldsAddress(AF_INET, &address);
  if (inet_pton(AF_INET6, name.c_str(), &address) == 1) return HoldsAddress(AF_INET6, &address);
  char own[HOST_NAME_MAX + 1] = {};
  // The array is zeroed and one byte is held back, so the name stays NUL-terminated even when
  // gethostname truncates it.
  if (gethostname(own, sizeof own - 1) != 0 || own[0] == '\0') return false;
  const std::string ownName = LowerAscii(own);
  // A short name matches a fuller own name: "box" matches an own name of "box.lan", but "box.lan"
  // does not match an own name of "box".
  return name == ownName || name == ownName.substr(0, ownName.find('.'));
}

// args[0] is skipped as the program. The place is the first argument without a leading '-' that
// holds ':' and parses as a place that is not an address; a failed candidate lets later ones be
// tried.
bool ParseSshfsCommandLine(const std::vector<std::string>& args, SshfsCommand& command) {
  command = {};
  bool placeFound = false;
  const auto option = [&command](const std::string& item) {
    // 12 is the length of both "ssh_command=" and "sftp_server=".
    if (item.rfind("ssh_command=", 0) == 0) {
      command.sshCommand = Words(item.substr(12));
    } else if (item.rfind("sftp_server=", 0) == 0) {
      command.sftpServer = item.substr(12);
    } else if (item.rfind("directport=", 0) == 0 || item == "passive" || item == "slave") {
      command.withoutSsh = true;
    } else if (IsSshOption(item)) {
      command.sshOptions.push_back("-o" + item);
    }
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option that takes a value: in the same argument or the next one.
    const auto value = [&](size_t letters) { return arg.size() > letters ? arg.substr(letters) : i + 1 < args.size() ? args[++i] : std::string(); };
    if (arg.rfind("-o", 0) == 0) {
      for (const std::string& item : OptionItems(value(2))) option(item);
    } else if (arg.rfind("-p", 0) == 0) {
      command.sshOptions.push_back("-oPort=" + value(2));
    } else if (arg.rfind("-F", 0) == 0) {
      command.sshOptions.push_back("-F" + value(2));
    } else if (arg == "-C") {
      command.sshOptions.push_back("-oCompression=yes");
    } else if (!arg.empty() && arg[0] != '-' && !placeFound && arg.find(':') != std::string::npos) {
      placeFound = ParseRemotePlace(arg, command.place) && !command.place.address;
      if (placeFound) command.placeArgument = arg;
    }
  }
  return placeFound;
}

bool ResolveSshDestination(const SshfsCommand& command, uid_t uid, gid_t gid, SshTarget& target) {
  target = {};
  if (command.withoutSsh) return false;
  std::string program = command.sshCommand.empty() ? std::string("ssh") : command.sshCommand[0];
  // For a bare name, rfind gives npos, and npos + 1 wraps to 0, so the whole name is compared;
  // "/usr/bin/ssh" passes as "ssh". A bare name is then looked up through PATH.
  if (program.substr(program.rfind('/') + 1) != "ssh") return false;
  if (program.find('/') == std::string::npos) program = FindProgramInPath(program);
  if (program.empty()) return false;
  // The destination comes after "--": a name that begins with '-' is not taken for an option.
  std::vector<std::string> argv{program, "-G"};
  // Order of the arguments: program, -G, the ssh_command's own words, then the options derived
  // from sshfs.
  if (command.sshCommand.size() > 1) argv.insert(argv.end(), command.sshCommand.begin() + 1, command.sshCommand.end());
  argv.insert(argv.end(), command.sshOptions.begin(), command.sshOptions.end());
  argv.push_back("--");
  argv.push_back(command.place.user.empty() ? command.place.host : command.place.user + "@" + command.place.host);
  std::string out;
  if (!RunAsUser(program, argv, uid, gid, out)) return false;
  // Each output line is "key value", and lines without a space are skipped. A later line of the
  // same key overwrites an earlier one. Success needs a hostname and a user; the port may stay
  // empty.
  for (size_t from = 0; from < out.size();) {
    const size_t end = std::min(out.find('\n', from), out.size());
    const std::string line = out.substr(from, end - from);
    from = end + 1;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string key = line.substr(0, blank), value = line.substr(blank + 1);
    if (key == "hostname") target.host = value;
    if (key == "user") target.user = value;
    if (key == "port") target.port = value;
  }
  return !target.host.empty() && !target.user.empty();
}

std::string SftpServerStartFolder(const std::string& serverCommand, const std::string& home, const std::string& user) {
  const std::vector<std::string> words = Words(serverCommand);
  std::string folder;
  // Words after the first are read. The last -d wins, written either as "-d X" or as "-dX".
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "-d" && i + 1 < words.size()) {
      folder = words[++i];
    } else if (words[i].rfind("-d", 0) == 0 && words[i].size() > 2) {
      folder = words[i].substr(2);
    }
  }
  if (folder.empty()) return {};
  // Example: with home "/home/bob", both "-d %d/pub" and "-d pub" give "/home/bob/pub". An unknown
  // escape, or %d or %u whose value is empty, gives empty, while a lone trailing '%' is kept.
  std::string expanded;
  for (size_t i = 0; i < folder.size(); ++i) {
    if (folder[i] != '%' || i + 1 >= folder.size()) {
      expanded += folder[i];
      continue;
    }
    const char what = folder[++i];
    if (what == 'd') {
      if (home.empty()) return {};
      expanded += home;
    } else if (what == 'u') {
      if (user.empty()) return {};
      expanded += user;
    } else if (what == '%') {
      expanded += '%';
    } else {
      return {};
    }
  }
  // `expanded` cannot be empty here: each character of the non-empty folder either adds at least
  // one character or returns.
  if (expanded[0] == '/') return expanded;
  return home.empty() ? std::string() : home + "/" + expanded;
}

