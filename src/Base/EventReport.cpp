#include "Base/EventReport.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "Base/AppFacts.h"
#include "Base/CheckedHeap.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/ScanState.h"
#include "Base/Seams.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Platform/UiBridge.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kReportQueueTag = 266;
constexpr uint32_t kMaxReportPacket = kCrashPacketHeaderSize + kMaxCrashDumpBytes - 1;
constexpr uint32_t kMaxReportText = kEventTextField - 1;
constexpr uint32_t kMaxIdentityText = kEventIdentityField - 1;
constexpr auto kConnectTimeLimit = std::chrono::milliseconds(3000);
constexpr auto kTransferTimeLimit = std::chrono::milliseconds(3000);
constexpr uint32_t kTransferBytesPerSecond = 65536;  // extra time a large crash dump is given
constexpr auto kScanPauseSettle = std::chrono::milliseconds(300);

struct QueuedPacket {
  void* block = nullptr;  // checked-heap copy, owned by the queue until sent
  uint32_t length = 0;
};

// The reports' process-wide state. Made on first use and never destroyed: the sender thread and
// late reports from other threads may still use it while static objects are torn down at exit.
struct ReportState {
  std::mutex queueLock;                // ReportQueueLock: held only to append or take one entry
  std::condition_variable queueWake;   // ReportWakeEvent
  std::deque<QueuedPacket> queue;      // ReportQueue
  std::once_flag senderStarted;
  std::mutex sentOnceLock;
  std::set<std::u16string> sentOnce;   // texts SendEventReportOnce has sent in this run
};

ReportState& State() {
  static ReportState* state = new ReportState;
  return *state;
}

std::atomic<bool> g_serverReached{false};     // ReportServerReached
std::atomic<bool> g_serverIpErrShown{false};
Seam<void (*)(uint32_t)> g_journalHook{"FatalStopJournalHook", SeamSide::kApplication};
thread_local bool t_inFatalError = false;
thread_local bool t_inException = false;

void PutU32(std::byte* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::byte>(value >> (8 * i));
}

uint32_t GetPacketU32(const std::byte* at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::to_integer<uint32_t>(at[i]) << (8 * i);
  return value;
}

void PutHeader(std::byte* packet, uint32_t length, uint8_t type) {
  std::memcpy(packet + kReportMagicOffset, "KRW ", 4);
  PutU32(packet + kReportLengthOffset, length);
  packet[kReportTypeOffset] = std::byte{type};
  packet[kReportVersionOffset] = std::byte{kReportFormatVersion};
}

// The longest head of a UTF-8 text that fits `limit` bytes without splitting a character.
std::string CutUtf8(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool IsEventCodeAlwaysSent(uint32_t code) {
  switch (code) {
    case 0: case 1: case 3: case 18: case 19: case 27: return true;
    default: return false;
  }
}

class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() {
    if (fd_ >= 0) close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Polls for `events`; false when the deadline passed first.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = MillisLeft(deadline);
    if (left == 0) return false;
    pollfd pfd{fd, events, 0};
    int ready = poll(&pfd, 1, left);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

int PendingSocketError(int fd) {
  int error = 0;
  socklen_t size = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

bool ConnectBefore(int fd, const sockaddr_in& address, Clock::time_point deadline) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
  // An interrupted non-blocking connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  return WaitReady(fd, POLLOUT, deadline) && PendingSocketError(fd) == 0;
}

bool SendAllBefore(int fd, const std::byte* data, uint32_t length, Clock::time_point deadline) {
  uint32_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL: a peer that closed early must give an error here, not SIGPIPE.
    ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// A send call only hands the bytes to the kernel. The packet went out when the peer acknowledged
// every byte; a peer that closes or resets first, or stays silent past the deadline, did not get it.
bool WaitAcknowledgedBefore(int fd, Clock::time_point deadline) {
  int step = 1;
  for (;;) {
    if (PendingSocketError(fd) != 0) return false;
    int unacknowledged = 0;
    if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return false;
    if (unacknowledged == 0) return true;
    int left = MillisLeft(deadline);
    if (left == 0) return false;
    // No event says "all acknowledged"; poll for nothing so that a reset still wakes us early.
    pollfd pfd{fd, 0, 0};
    if (poll(&pfd, 1, std::min(step, left)) > 0 && (pfd.revents & (POLLERR | POLLHUP)) != 0) {
      return ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
             PendingSocketError(fd) == 0;
    }
    step = std::min(step * 2, 50);
  }
}

bool ParseEndpoint(const std::string& endpoint, uint16_t port, sockaddr_in& address) {
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  return inet_pton(AF_INET, endpoint.c_str(), &address.sin_addr) == 1;
}

void ReportSendThread() {
  ReportState& state = State();
  for (;;) {
    QueuedPacket entry;
    {
      std::unique_lock lock(state.queueLock);
      state.queueWake.wait(lock, [&] { return !state.queue.empty(); });
      entry = state.queue.front();
      state.queue.pop_front();
    }
    // A packet that cannot be sent is dropped, not retried.
    SendReportPacket(static_cast<const std::byte*>(entry.block), entry.length, kReportPort);
    FreeMem(entry.block);
  }
}

}  // namespace

std::array<std::byte, kEventPacketSize> EncodeEventReportPacket(const EventReportPacket& packet) {
  std::array<std::byte, kEventPacketSize> bytes{};
  PutHeader(bytes.data(), kEventPacketSize, kReportTypeEvent);
  PutU32(bytes.data() + kEventCodeOffset, packet.code);
  std::string identity = CutUtf8(packet.identity, kMaxIdentityText);
  std::memcpy(bytes.data() + kEventIdentityOffset, identity.data(), identity.size());
  std::string text = CutUtf8(packet.text, kMaxReportText);
  std::memcpy(bytes.data() + kEventTextOffset, text.data(), text.size());
  return bytes;
}

std::vector<std::byte> EncodeCrashDumpPacket(const std::string& dumpName,
                                             const std::vector<std::byte>& dump) {
  if (dump.empty() || dump.size() >= kMaxCrashDumpBytes) return {};
  uint32_t length = kCrashPacketHeaderSize + static_cast<uint32_t>(dump.size());
  std::vector<std::byte> bytes(length);
  PutHeader(bytes.data(), length, kReportTypeCrashDump);
  std::string name = CutUtf8(dumpName, kCrashNameField);
  std::memcpy(bytes.data() + kCrashNameOffset, name.data(), name.size());
  std::memcpy(bytes.data() + kCrashPacketHeaderSize, dump.data(), dump.size());
  return bytes;
}

std::string BuildReportText(const std::u16string& text) {
  if (text.empty()) return {};
  return CutUtf8(Utf16ToUtf8(text + u" --" + U16(kProgramVersion)), kMaxReportText);
}

void SendEventReport(uint32_t code, const std::u16string& text, bool queued) {
  EventReportPacket packet;
  packet.identity = GetMachineIdentityText();
  if (packet.identity.empty()) return;
  packet.code = code;
  packet.text = BuildReportText(text);
  std::array<std::byte, kEventPacketSize> bytes = EncodeEventReportPacket(packet);
  if (queued) {
    QueueReportPacket(bytes.data(), kEventPacketSize);
  } else {
    SendReportPacket(bytes.data(), kEventPacketSize, kReportPort);
  }
}

void SendEventReportOnce(const std::u16string& text) {
  ReportState& state = State();
  {
    std::lock_guard lock(state.sentOnceLock);
    if (!state.sentOnce.insert(text).second) return;
  }
  SendEventReport(0, text, true);
}

void QueueReportPacket(const std::byte* packet, uint32_t length) {
  if (packet == nullptr || length < kEventCodeOffset || length > kMaxReportPacket) return;
  // Allocated before the lock: the heap takes locks of its own, the queue's lock takes none.
  void* block = AllocMem(length, kReportQueueTag);
  std::memcpy(block, packet, length);
  ReportState& state = State();
  {
    std::lock_guard lock(state.queueLock);
    state.queue.push_back(QueuedPacket{block, length});
  }
  state.queueWake.notify_one();
}

void StartReportSendThread() {
  std::call_once(State().senderStarted, [] {
    try {
      std::thread(ReportSendThread).detach();
    } catch (const std::system_error&) {
      // Without the sender, queued reports wait until the process ends and are lost with it.
      Trace(u"EventReport: the report-sender thread could not be started");
    }
  });
}

bool CanSendReport(const std::byte* packet, uint32_t length) {
  if (IsOptedIn()) return true;
  if (packet == nullptr || length <= kReportTypeOffset) return false;
  switch (std::to_integer<uint8_t>(packet[kReportTypeOffset])) {
    case 0:
    case kReportTypeCrashDump:
      return true;
    case kReportTypeEvent:
      return length >= kEventCodeOffset + 4 &&
             IsEventCodeAlwaysSent(GetPacketU32(packet + kEventCodeOffset));
    default:
      return false;
  }
}

bool SendReportPacket(const std::byte* packet, uint32_t length, uint16_t port) {
  if (packet == nullptr || length < 4 || !CanSendReport(packet, length)) return false;
  // End-of-run reports go out only once the server was reached earlier in this run.
  if (length >= kEventCodeOffset + 4 && packet[kReportTypeOffset] == std::byte{kReportTypeEvent} &&
      GetPacketU32(packet + kEventCodeOffset) == 1 && !g_serverReached.load()) {
    return false;
  }

  sockaddr_in address;
  uint16_t targetPort = port == kReportPort ? GetReportPort() : port;
  if (!ParseEndpoint(GetReportEndpoint(IsCorvaneBrand()), targetPort, address)) {
    // A setting error, not a per-packet event: say it once, not with a message box per report.
    if (!g_serverIpErrShown.exchange(true)) ShowMessage(GetLangText(u"ServerIpErr"));
    return false;
  }

  SocketFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  if (!ConnectBefore(fd.get(), address, Clock::now() + kConnectTimeLimit)) return false;
  auto transferDeadline = Clock::now() + kTransferTimeLimit +
                          std::chrono::seconds(length / kTransferBytesPerSecond);
  if (!SendAllBefore(fd.get(), packet, length, transferDeadline) ||
      !WaitAcknowledgedBefore(fd.get(), transferDeadline)) {
    return false;
  }
  g_serverReached.store(true);
  return true;
}

void SetFatalStopJournalHook(void (*appendRunInfo)(uint32_t kind)) {
  g_journalHook.Set(appendRunInfo);
}

void ReportFatalError(const std::u16string& text) {
  if (t_inFatalError) return;
  t_inFatalError = true;
  SetAppExiting();
  if (void (*appendRunInfo)(uint32_t) = g_journalHook.Get()) appendRunInfo(1);
  SendEventReport(1, text, false);
  // Before the main dialog exists (a failed start-up) there is no scan to pause.
  if (std::atomic<uint32_t>* scanState = GetMainScanStateWord()) {
    uint32_t running = kScanRunning;
    if (scanState->compare_exchange_strong(running, kScanPaused)) {
      std::this_thread::sleep_for(kScanPauseSettle);
    }
  }
  t_inFatalError = false;
}

void ReportException(int exitCode, const std::u16string& text) {
  if (!t_inException) {
    t_inException = true;
    ReportFatalError(GetRunIdText() + u"Exception: " + text);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads keep running until the process is gone: static objects must not be destroyed
  // under them, so no exit handlers and no destructors run.
  std::_Exit(exitCode);
}
