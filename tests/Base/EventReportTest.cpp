#include "Base/EventReport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Base/AppFacts.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "Platform/HeadlessUiBridge.h"
#include "support/ReportRecords.h"
#include "support/ReportSink.h"
#include "support/Waits.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kArrival = kHangBound;  // loopback deliveries
const std::string kIdentity = "TEST-PC-0001";

std::vector<std::byte> Bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

std::vector<std::byte> Slice(const std::byte* data, size_t offset, size_t count) {
  return std::vector<std::byte>(data + offset, data + offset + count);
}

bool AllZero(const std::byte* data, size_t offset, size_t count) {
  for (size_t i = offset; i < offset + count; ++i) {
    if (data[i] != std::byte{0}) return false;
  }
  return true;
}

std::array<std::byte, kEventPacketSize> EventBytes(uint32_t code, const std::string& text,
                                                   const std::string& identity = kIdentity) {
  return EncodeEventReportPacket(EventReportPacket{code, identity, text});
}

// A listening socket on 127.0.0.1 with a port the kernel picks.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
  explicit LoopbackListener(int backlog, int receiveBuffer = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, backlog) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~LoopbackListener() { close(fd); }
};

// Runs `body` in a fresh process, where run-long state (the server-reached flag, the once-only
// message, the exit flag) starts clean. The body returns what went wrong, or "" when all held.
void ExpectInFreshProcess(const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failure = body();
        std::fprintf(stderr, "%s\n", failure.c_str());
        std::fflush(stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Wire formats ----

TEST(EventReportPacket, GoldenBytes) {
  auto bytes = EncodeEventReportPacket(EventReportPacket{0x11223344, "PC-1", "hi"});
  ASSERT_EQ(bytes.size(), 1104u);
  EXPECT_EQ(Slice(bytes.data(), 0, 18),
            Bytes({'K', 'R', 'W', ' ', 0x50, 0x04, 0, 0, 1, 1, 0x44, 0x33, 0x22, 0x11,
                   'P', 'C', '-', '1'}));
  EXPECT_TRUE(AllZero(bytes.data(), 18, 79 - 18));
  EXPECT_EQ(Slice(bytes.data(), 79, 2), Bytes({'h', 'i'}));
  EXPECT_TRUE(AllZero(bytes.data(), 81, 1104 - 81));

  EventReportPacket back;
  ASSERT_TRUE(DecodeEventReportPacket(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.code, 0x11223344u);
  EXPECT_EQ(back.identity, "PC-1");
  EXPECT_EQ(back.text, "hi");
}

TEST(EventReportPacket, TextsAreCutToTheirFieldsAndStayTerminated) {
  auto bytes = EncodeEventReportPacket(
      EventReportPacket{7, std::string(70, 'i'), std::string(1500, 't')});
  EXPECT_EQ(bytes[14 + 63], std::byte{'i'});
  EXPECT_EQ(bytes[14 + 64], std::byte{0});
  EXPECT_EQ(bytes[79 + 1023], std::byte{'t'});
  EXPECT_EQ(bytes[1103], std::byte{0});
  EventReportPacket back;
  ASSERT_TRUE(DecodeEventReportPacket(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.identity, std::string(64, 'i'));
  EXPECT_EQ(back.text, std::string(1024, 't'));
}

TEST(EventReportPacket, DecodeRefusesWhatIsNotOneEventPacket) {
  const auto good = EventBytes(3, "text");
  struct Case {
    const char* what;
    size_t offset, count;
    int value;
  } cases[] = {
      {"magic", 3, 1, '_'},
      {"length", 4, 1, 0x51},
      {"type", 8, 1, 2},
      {"version", 9, 1, 2},
      {"identity without NUL", 14, 65, 'x'},
      {"text without NUL", 79, 1025, 'x'},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    std::memset(bytes.data() + c.offset, c.value, c.count);
    EventReportPacket out;
    EXPECT_FALSE(DecodeEventReportPacket(bytes.data(), bytes.size(), out)) << c.what;
  }
  EventReportPacket out;
  EXPECT_FALSE(DecodeEventReportPacket(good.data(), good.size() - 1, out)) << "short";
  std::vector<std::byte> longer(good.begin(), good.end());
  longer.push_back(std::byte{0});
  EXPECT_FALSE(DecodeEventReportPacket(longer.data(), longer.size(), out)) << "long";
  EXPECT_FALSE(DecodeEventReportPacket(nullptr, 1104, out)) << "null";
}

TEST(CrashDumpPacket, GoldenBytes) {
  auto bytes = EncodeCrashDumpPacket("crash-1.rec", Bytes({0xAA, 0xBB, 0xCC}));
  ASSERT_EQ(bytes.size(), 77u);
  EXPECT_EQ(Slice(bytes.data(), 0, 21),
            Bytes({'K', 'R', 'W', ' ', 77, 0, 0, 0, 2, 1,
                   'c', 'r', 'a', 's', 'h', '-', '1', '.', 'r', 'e', 'c'}));
  EXPECT_TRUE(AllZero(bytes.data(), 21, 74 - 21));
  EXPECT_EQ(Slice(bytes.data(), 74, 3), Bytes({0xAA, 0xBB, 0xCC}));
}

TEST(CrashDumpPacket, FullNameIsUnterminatedAndDumpSizeIsBounded) {
  auto bytes = EncodeCrashDumpPacket(std::string(70, 'n'), Bytes({0x01}));
  ASSERT_EQ(bytes.size(), 75u);
  EXPECT_EQ(Slice(bytes.data(), 10, 64), std::vector<std::byte>(64, std::byte{'n'}));
  EXPECT_EQ(bytes[74], std::byte{0x01});

  EXPECT_TRUE(EncodeCrashDumpPacket("empty.rec", {}).empty());
  EXPECT_TRUE(EncodeCrashDumpPacket("big.rec", std::vector<std::byte>(262144)).empty());
  auto largest = EncodeCrashDumpPacket("max.rec", std::vector<std::byte>(262143, std::byte{7}));
  ASSERT_EQ(largest.size(), 74u + 262143u);
  EXPECT_EQ(Slice(largest.data(), 4, 4), Bytes({0x49, 0x00, 0x04, 0x00}));  // 74 + 262143 = 0x40049
}

// ---- Texts and the send gate ----

TEST(BuildReportText, SuffixConversionAndCut) {
  EXPECT_EQ(BuildReportText(u""), "");
  EXPECT_EQ(BuildReportText(u"Scan dev"), "Scan dev --7.3.6");
  EXPECT_EQ(BuildReportText(u"Gr\u00fc\u00dfe"), "Gr\xC3\xBC\xC3\x9F" "e --7.3.6");
  // The suffix is added first, so a long text loses it.
  EXPECT_EQ(BuildReportText(std::u16string(2000, u'a')), std::string(1024, 'a'));
  std::string cut = BuildReportText(std::u16string(1018, u'a'));
  EXPECT_EQ(cut, std::string(1018, 'a') + " --7.3");
  // A two-byte character that would straddle byte 1024 is left out whole.
  std::string boundary = BuildReportText(std::u16string(1023, u'a') + u"\u00e9");
  EXPECT_EQ(boundary, std::string(1023, 'a'));
}

TEST(CanSendReport, ConsentTable) {
  SetOptedIn(false);
  for (uint32_t code = 0; code <= 60; ++code) {
    auto bytes = EventBytes(code, "x");
    bool always = code == 0 || code == 1 || code == 3 || code == 18 || code == 19 || code == 27;
    EXPECT_EQ(CanSendReport(bytes.data(), bytes.size()), always) << "code " << code;
  }
  auto crash = EncodeCrashDumpPacket("c.rec", Bytes({1}));
  EXPECT_TRUE(CanSendReport(crash.data(), crash.size()));
  auto typeZero = EventBytes(28, "x");
  typeZero[8] = std::byte{0};
  EXPECT_TRUE(CanSendReport(typeZero.data(), typeZero.size()));
  auto typeThree = EventBytes(0, "x");
  typeThree[8] = std::byte{3};
  EXPECT_FALSE(CanSendReport(typeThree.data(), typeThree.size()));
  auto shortEvent = EventBytes(0, "x");
  EXPECT_FALSE(CanSendReport(shortEvent.data(), 12)) << "code not readable";

  SetOptedIn(true);
  for (uint32_t code : {2u, 16u, 17u, 28u, 51u}) {
    auto bytes = EventBytes(code, "x");
    EXPECT_TRUE(CanSendReport(bytes.data(), bytes.size())) << "code " << code;
  }
  EXPECT_TRUE(CanSendReport(typeThree.data(), typeThree.size()));
  SetOptedIn(false);
}

// ---- Sending to a report server on loopback ----

class EventReportSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(sink.Port(), 0);
    // Other tests of this program share the sender thread and may leave packets in its queue;
    // this test's reports carry its own name as the machine identity (a death test's child,
    // which runs the test afresh, uses the same one).
    identity_ = std::string("ER-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    SetMachineIdentityText(identity_);
    identity_ = GetMachineIdentityText();
    SetReportEndpoints("127.0.0.1", "127.0.0.1");
    SetReportPort(sink.Port());
    SetOptedIn(false);
    StartReportSendThread();
  }
  void TearDown() override {
    SetReportPort(0);
    SetOptedIn(false);
  }

  // The packets of this test: events with its identity and anything that is not an event.
  std::vector<ReceivedReport> Mine() const {
    std::vector<ReceivedReport> mine;
    for (ReceivedReport& r : sink.Packets()) {
      if (!r.isEvent || r.event.identity == identity_) mine.push_back(std::move(r));
    }
    return mine;
  }

  bool WaitForMine(size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + kArrival;
    for (;;) {
      size_t seen = sink.Packets().size();
      if (Mine().size() >= count) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      sink.WaitFor(seen + 1, left);
    }
  }

  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> codes;
    for (const ReceivedReport& r : Mine()) codes.push_back(r.isEvent ? r.event.code : 9999);
    return codes;
  }

  ReportSink sink;
  std::string identity_;
};

TEST_F(EventReportSend, QueuedBurstArrivesInOrderOnePacketPerConnection) {
  const uint32_t codes[] = {0, 3, 18, 19, 27};
  for (int i = 0; i < 5; ++i) {
    SendEventReport(codes[i], u"burst " + std::u16string(1, static_cast<char16_t>(u'1' + i)), true);
  }
  ASSERT_TRUE(WaitForMine(5));
  auto packets = Mine();
  ASSERT_EQ(packets.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const ReceivedReport& r = packets[i];
    ASSERT_EQ(r.bytes.size(), 1104u);
    EXPECT_EQ(Slice(r.bytes.data(), 0, 10), Bytes({'K', 'R', 'W', ' ', 0x50, 0x04, 0, 0, 1, 1}));
    ASSERT_TRUE(r.isEvent);
    EXPECT_EQ(r.event.code, codes[i]);
    EXPECT_EQ(r.event.identity, identity_);
    EXPECT_EQ(r.event.text, "burst " + std::string(1, static_cast<char>('1' + i)) + " --7.3.6");
  }
}

TEST_F(EventReportSend, LongTextArrivesCutAndEmptyTextArrivesEmpty) {
  SendEventReport(3, std::u16string(2000, u'L'), false);
  SendEventReport(0, u"", false);
  ASSERT_TRUE(WaitForMine(2));
  auto packets = Mine();
  ASSERT_TRUE(packets[0].isEvent);
  EXPECT_EQ(packets[0].event.text, std::string(1024, 'L'));
  ASSERT_TRUE(packets[1].isEvent);
  EXPECT_EQ(packets[1].event.text, "");
  EXPECT_TRUE(AllZero(packets[1].bytes.data(), 79, 1025));
}

TEST_F(EventReportSend, GateDropsUnconsentedCodesOnTheWay) {
  for (uint32_t code : {16u, 17u, 28u, 18u, 2u, 12u}) SendEventReport(code, u"gate", true);
  SendEventReport(0, u"marker", true);  // the queue is FIFO: anything let through comes first
  ASSERT_TRUE(WaitForMine(2));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{18, 0}));

  SetOptedIn(true);
  SendEventReport(28, u"Quick open file", true);
  ASSERT_TRUE(WaitForMine(3));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{18, 0, 28}));
}

TEST_F(EventReportSend, NoMachineIdentityMeansNoReport) {
  SetMachineIdentityText("");
  SendEventReport(0, u"anonymous", true);
  SendEventReport(3, u"anonymous", false);
  SetMachineIdentityText(identity_);
  SendEventReport(0, u"marker", true);
  ASSERT_TRUE(WaitForMine(1));
  auto packets = Mine();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].event.text, "marker --7.3.6");
  // Had one been made, it would have come before the marker, whatever its identity.
  for (const ReceivedReport& r : sink.Packets()) EXPECT_NE(r.event.text, "anonymous --7.3.6");
}

TEST_F(EventReportSend, SendEventReportOnceSendsEachTextOnce) {
  // The list of sent texts lives as long as the process: texts new to this round of the test.
  static int round = 0;
  const std::string tag = " (round " + std::to_string(++round) + ")";
  const std::u16string select = u"Select btn" + U16(tag);
  SendEventReportOnce(select);
  SendEventReportOnce(select);
  SendEventReportOnce(u"Help" + U16(tag));
  SendEventReport(0, u"marker", true);
  ASSERT_TRUE(WaitForMine(3));
  auto packets = Mine();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].event.code, 0u);
  EXPECT_EQ(packets[0].event.text, "Select btn" + tag + " --7.3.6");
  EXPECT_EQ(packets[1].event.text, "Help" + tag + " --7.3.6");
  EXPECT_EQ(packets[2].event.text, "marker --7.3.6");
}

TEST_F(EventReportSend, LargestCrashDumpArrivesWhole) {
  std::vector<std::byte> dump(262143);
  for (size_t i = 0; i < dump.size(); ++i) dump[i] = static_cast<std::byte>(i * 7 + 3);
  auto packet = EncodeCrashDumpPacket("unearth-crash.rec", dump);
  // Addressed to its own port explicitly; kReportPort would reach the same sink.
  EXPECT_TRUE(SendReportPacket(packet.data(), packet.size(), sink.Port()));
  ASSERT_TRUE(WaitForMine(1));
  auto packets = Mine();
  EXPECT_FALSE(packets[0].isEvent);
  EXPECT_TRUE(packets[0].bytes == packet);
}

TEST_F(EventReportSend, CorvaneBrandUsesItsOwnEndpoint) {
  SetInstallSettingReader([](std::u16string_view name) -> std::u16string {
    return name == u"Brand" ? u"Corvane" : u"";
  });
  // The general endpoint would not parse: the report can only arrive through the brand's.
  SetReportEndpoints("reports.invalid", "127.0.0.1");
  SendEventReport(0, u"brand", false);
  SetInstallSettingReader(nullptr);
  SetReportEndpoints("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(WaitForMine(1));
  EXPECT_EQ(Mine()[0].event.text, "brand --7.3.6");
}

TEST(ReportSendFailure, PeerThatClosesEarlyGivesFalseWithoutSigpipe) {
  SetMachineIdentityText(kIdentity);
  // A small receive window that the peer never drains: the packet cannot all be taken in.
  LoopbackListener listener(4, 4096);
  ASSERT_NE(listener.port, 0);
  std::thread peer([&] {
    pollfd pfd{listener.fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) return;
    int fd = accept(listener.fd, nullptr, nullptr);
    if (fd < 0) return;
    pollfd data{fd, POLLIN, 0};
    char head[64];
    if (poll(&data, 1, 5000) == 1) (void)recv(fd, head, sizeof(head), 0);
    // Its end of the stream first, then the reset that unread data causes: the sender's next
    // write after a reset in that state is the one that raises SIGPIPE unless it is suppressed.
    shutdown(fd, SHUT_WR);
    close(fd);
  });
  auto packet = EncodeCrashDumpPacket("early.rec", std::vector<std::byte>(262143, std::byte{0x5A}));
  // The default SIGPIPE action would end this test process if the sender wrote into the reset
  // connection without MSG_NOSIGNAL.
  EXPECT_FALSE(SendReportPacket(packet.data(), packet.size(), listener.port));
  peer.join();
}

TEST(ReportSendFailure, ListenerThatNeverAnswersTimesOut) {
  // Backlog 0 holds one connection; while it waits unaccepted the kernel drops further SYNs, so
  // the report's connect hangs as it would towards a silent server.
  LoopbackListener listener(0);
  ASSERT_NE(listener.port, 0);
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(listener.port);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  auto packet = EncodeCrashDumpPacket("silent.rec", Bytes({1, 2, 3}));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendReportPacket(packet.data(), packet.size(), listener.port));
  // Ten times the sender's connect time limit: only a sender without one reaches it (the kernel
  // gives up on the unanswered connection after about two minutes).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  close(filler);
}

TEST(ReportSendFailure, RefusedConnectionGivesFalse) {
  uint16_t closedPort;
  {
    LoopbackListener listener(1);
    closedPort = listener.port;
  }
  ASSERT_NE(closedPort, 0);
  auto packet = EncodeCrashDumpPacket("refused.rec", Bytes({1}));
  EXPECT_FALSE(SendReportPacket(packet.data(), packet.size(), closedPort));
  EXPECT_FALSE(SendReportPacket(nullptr, 1104, closedPort));
  EXPECT_FALSE(SendReportPacket(packet.data(), 3, closedPort));
}

// ---- Run-long state, each in a fresh process ----

TEST_F(EventReportSend, EndOfRunReportWaitsUntilTheServerWasReached) {
  ExpectInFreshProcess([&]() -> std::string {
    auto end = EventBytes(1, "RUN end", identity_);
    auto start = EventBytes(0, "RUN start", identity_);
    if (SendReportPacket(end.data(), end.size(), kReportPort)) return "code 1 went out first";
    if (!SendReportPacket(start.data(), start.size(), kReportPort)) return "code 0 not sent";
    if (!SendReportPacket(end.data(), end.size(), kReportPort)) return "code 1 not sent after";
    if (!WaitForMine(2)) return "packets did not arrive";
    if (Codes() != std::vector<uint32_t>{0, 1}) return "wrong codes";
    return "";
  });
}

TEST_F(EventReportSend, UnparsableEndpointIsSaidOnceAndDropsThePacket) {
  ExpectInFreshProcess([&]() -> std::string {
    HeadlessUiBridge bridge;
    InstallUiBridge(&bridge);
    AddLanguageLine(u"ServerIpErr:The report server address is not valid.");
    SetLanguageLoaded(true);
    SetReportEndpoints("reports.invalid", "reports.invalid");
    auto packet = EventBytes(0, "x");
    bool first = SendReportPacket(packet.data(), packet.size(), kReportPort);
    bool second = SendReportPacket(packet.data(), packet.size(), kReportPort);
    auto shown = bridge.ShownMessages();
    InstallUiBridge(nullptr);
    if (first || second) return "sent to an unparsable endpoint";
    if (shown.size() != 1) return "messages shown: " + std::to_string(shown.size());
    if (shown[0].text != u"The report server address is not valid.") return "wrong message";
    return "";
  });
}

TEST_F(EventReportSend, FatalErrorWritesJournalReportsAndPausesTheScan) {
  ExpectInFreshProcess([&]() -> std::string {
    static std::atomic<int> journalKind{-1};
    SetFatalStopJournalHook([](uint32_t kind) { journalKind = static_cast<int>(kind); });
    std::atomic<uint32_t> scanState{0};
    SetMainScanStateWord(&scanState);
    SendEventReport(0, u"start", false);  // reaches the server, so code 1 may follow
    ReportFatalError(u"RUN-7");
    if (!IsAppExiting()) return "exit flag not set";
    if (journalKind != 1) return "journal entry not written";
    if (scanState != 1) return "running scan not paused";
    scanState = 2;  // stopping: left alone
    ReportFatalError(u"RUN-7 again");
    if (scanState != 2) return "stopping scan changed";
    if (!WaitForMine(3)) return "reports did not arrive";
    auto packets = Mine();
    if (packets[1].event.code != 1 || packets[1].event.text != "RUN-7 --7.3.6") return "wrong report";
    return "";
  });
}

TEST_F(EventReportSend, ReportExceptionEndsTheProcessWithItsCodeAfterTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is a fresh run of this test with a sink of its own; it reports to this process's
  // sink, whose port it finds in the environment (set here, kept there).
  setenv("UNEARTH_TEST_PARENT_SINK_PORT", std::to_string(sink.Port()).c_str(), 0);
  const uint16_t parentPort =
      static_cast<uint16_t>(std::atoi(std::getenv("UNEARTH_TEST_PARENT_SINK_PORT")));
  EXPECT_EXIT(
      {
        SetReportPort(parentPort);
        SetRunIdText(u"RUN-42 ");
        SendEventReport(0, u"start", false);
        ReportException(3, u"Dev size failed!");
      },
      ::testing::ExitedWithCode(3), "");
  unsetenv("UNEARTH_TEST_PARENT_SINK_PORT");
  ASSERT_TRUE(WaitForMine(2));
  auto packets = Mine();
  ASSERT_TRUE(packets[1].isEvent);
  EXPECT_EQ(packets[1].event.code, 1u);
  EXPECT_EQ(packets[1].event.text, "RUN-42 Exception: Dev size failed! --7.3.6");
}

TEST_F(EventReportSend, FatalStopInsideTheFatalStopEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failure inside the journal hook raises a second fatal stop; it must end the process with
  // its own code instead of recursing.
  EXPECT_EXIT(
      {
        SetFatalStopJournalHook([](uint32_t) { ReportException(9, u"Alloc mem failed!"); });
        ReportException(1, u"first");
      },
      ::testing::ExitedWithCode(9), "");
}

}  // namespace
