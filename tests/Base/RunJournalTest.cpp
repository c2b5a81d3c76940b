/*
 * Tests the run journal. AppendRunInfo adds one timestamped state line per call to RunInfo.txt in
 * the data folder, and CheckLastRunFailed reads those lines back to decide whether the last run
 * failed, and may send an event report to a local ReportSink. SetUp gives each test its own
 * temporary data folder. TearDown clears the data folder and the report port, so no global setting
 * reaches the next test. The report test first reaches the server with a hello packet, then
 * follows each case with a marker packet to tell whether a report was sent.
 */
#include "Base/RunJournal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Base/AppFacts.h"
#include "Base/DataFolder.h"
#include "Base/EventReport.h"
#include "Base/OsVersion.h"
#include "Base/TextConvert.h"
#include "support/ReportSink.h"
#include "support/Waits.h"
#include "support/WholeFile.h"

namespace fs = std::filesystem;

namespace {

class RunJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "unearth-journal-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the string must be writable and then names the
    // created folder; the ASSERT stops SetUp if creation fails.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    SetDataFolder(Utf8ToUtf16(folder_.string()));
  }
  void TearDown() override {
    // An empty data folder and port 0 restore the globals that other tests start from.
    SetDataFolder(u"");
    SetReportPort(0);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(folder_, ec);
  }

  fs::path Journal() const { return folder_ / "RunInfo.txt"; }
  void WriteJournal(const std::string& text) {
    // Binary and trunc write the given text byte for byte, CR LF included, in place of any earlier
    // content.
    std::ofstream out(Journal(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string ReadJournal() const {
    return SlurpFile<std::string>(Journal());
  }
  // Journal lines with the given states, CR LF ended as the journal writes them.
  static std::string Entries(const std::string& states, const std::string& end = "\r\n") {
    std::string text;
    // An entry is 19 timestamp characters, a space, the state and the end, so with CR LF it is 23
    // characters; "1000" makes four entries with states 1, 0, 0, 0.
    for (char state : states) text += std::string("2024-05-01 13:45:07 ") + state + end;
    return text;
  }

  fs::path folder_;
};

TEST_F(RunJournalTest, AppendWritesOneEntryPerCall) {
  AppendRunInfo(kRunStarted);
  AppendRunInfo(kRunEndedInOrder);
  const std::string text = ReadJournal();
  EXPECT_TRUE(std::regex_match(text, std::regex("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [01]\\r\\n){2}")))
      << text;
  // kRunStarted writes '0' and kRunEndedInOrder writes '1'; the state sits at index 20, after 19
  // timestamp characters and a space, and the second entry's state is 23 further on.
  EXPECT_EQ(text[19 + 1], '0');
  EXPECT_EQ(text[23 + 19 + 1], '1');

  // Appending keeps what was there.
  WriteJournal("old line\r\n");
  AppendRunInfo(kRunStarted);
  EXPECT_EQ(ReadJournal().substr(0, 10), "old line\r\n");
  // 10 bytes of the old line plus one 23-byte entry: the append added at the end and rewrote
  // nothing before it.
  EXPECT_EQ(ReadJournal().size(), 10u + 23u);
}

TEST_F(RunJournalTest, MissingFolderWritesNothing) {
  // The folder does not exist, and the append must not create it; with no journal there is also no
  // failure.
  SetDataFolder(Utf8ToUtf16((folder_ / "absent").string()));
  AppendRunInfo(kRunStarted);
  EXPECT_FALSE(fs::exists(folder_ / "absent"));
  EXPECT_FALSE(CheckLastRunFailed());
}

TEST_F(RunJournalTest, CountsRunsWithoutAnOrderlyEndAndReportsThem) {
  ReportSink sink;
  ASSERT_NE(sink.Port(), 0);
  SetReportPort(sink.Port());
  SetMachineIdentityText("journal-test");
  // End-of-run reports go out only after the server was reached once in the run.
  SendEventReport(0, u"hello", false);
  // WaitFor waits up to kHangBound for that many packets in all.
  ASSERT_TRUE(sink.WaitFor(1, kHangBound));

  const std::string os = Utf16ToUtf8(GetOsVersionText());
  struct Case {
    std::string journal;
    bool failed;
    std::string report;  // empty: none
  };
  // Traced through these cases: the '0' entries after the last '1' are counted less one, so "1000"
  // gives 2 and "0000" gives 3. A count of 2 or more makes CheckLastRunFailed true, and a count of
  // 1 or more sends a report carrying it. With "10" or "0001" the count is 0, so there is neither.
  const Case cases[] = {
      {Entries("1000"), true, "Last run failed 2   " + os + "    --7.3.6"},
      {Entries("1000", "\n"), true, "Last run failed 2   " + os + "    --7.3.6"},
      {Entries("100"), false, "Last run failed 1   " + os + "    --7.3.6"},
      {Entries("10"), false, ""},
      {Entries("0001"), false, ""},
      // A 22-character line is not an entry, whatever it ends with.
      {Entries("100") + "2024-05-01 13:45:07 10\r\n" + Entries("0"), true,
       "Last run failed 2   " + os + "    --7.3.6"},
      {Entries("10") + "2024-05-01 13:45:07 00\r\n", false, ""},
      {Entries("0000") + "garbage\r\n\r\n", true, "Last run failed 3   " + os + "    --7.3.6"},
      // A last line without its end counts.
      {Entries("100") + "2024-05-01 13:45:07 0", true, "Last run failed 2   " + os + "    --7.3.6"},
  };
  // The hello packet is already counted.
  size_t expectedPackets = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    WriteJournal(c.journal);
    EXPECT_EQ(CheckLastRunFailed(), c.failed);
    // Sends are made at once, in order; a marker after each case shows whether a report came
    // before it.
    SendEventReport(0, u"marker", false);
    // Each case adds its marker, plus one packet when a report is expected ahead of it.
    expectedPackets += c.report.empty() ? 1 : 2;
    ASSERT_TRUE(sink.WaitFor(expectedPackets, kHangBound));
    std::vector<ReceivedReport> packets = sink.Packets();
    ASSERT_EQ(packets.size(), expectedPackets);
    if (!c.report.empty()) {
      // A report goes out before the marker, so it is the packet just before the last.
      const ReceivedReport& report = packets[expectedPackets - 2];
      ASSERT_TRUE(report.isEvent);
      EXPECT_EQ(report.event.code, 1u);
      EXPECT_EQ(report.event.text, c.report);
    }
  }
}

// With no RunInfo.txt in the fresh folder, nothing counts as a failure.
TEST_F(RunJournalTest, NoJournalIsNoFailure) { EXPECT_FALSE(CheckLastRunFailed()); }

}  // namespace
