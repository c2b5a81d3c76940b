/*
 * Tests crash reporting: taking the file name from a path, naming the crash dump after brand,
 * machine identity and crash time, the byte layout of the crash record and its decoder, the cap on
 * record size, and the upload of dump files. Tests that write or send point the report port at a
 * local ReportSink, and the naming test also points the data folder at a temporary one. Each test
 * resets these globals when done.
 */
#include "Base/CrashReport.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Base/AppFacts.h"
#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/EventReport.h"
#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "support/ReportRecords.h"
#include "support/CrashTestFiles.h"
#include "support/ReportSink.h"
#include "support/Waits.h"

namespace fs = std::filesystem;

namespace {

// Keeps only hex digits, so the spaces grouping the golden text are ignored, then reads them in
// pairs; an odd last digit is dropped.
std::vector<std::byte> FromHex(const std::string& hex) {
  std::vector<std::byte> bytes;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::byte>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The name is the text after the last "/"; a path ending in "/" gives an empty name.
TEST(CrashGuard, FileNameOfPath) {
  struct Case {
    const char16_t* path;
    const char16_t* name;
  };
  const Case cases[] = {
      {u"/home/u/.local/share/unearth/6122U3_0_id_1207.dmp", u"6122U3_0_id_1207.dmp"},
      {u"plain.dmp", u"plain.dmp"},
      {u"/rooted.dmp", u"/rooted.dmp"},  // a separator at index 0 keeps the whole text
      {u"dir/", u""},
      {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(FileNameOfPath(c.path), c.name) << Utf16ToUtf8(c.path);
}

// Fixed values let the encoded record be compared byte for byte with the golden hex below.
CrashCapture SampleCapture() {
  CrashCapture capture;
  capture.signal = 11;
  capture.code = 1;
  capture.faultAddress = 0x10;
  capture.threadId = 0x1234;
  capture.processId = 0x5678;
  capture.unixTime = 0x01020304;
  capture.arch = kCrashArchX86_64;
  capture.registerCount = 2;
  capture.registers[0] = 0x1111;
  capture.registers[1] = 0x2222;
  capture.stackPointer = 0x7000;
  return capture;
}

// The record the crash writer leaves is named "<build><brand>3_0_<identity>_<hhmm>.dmp" from the
// brand and the machine identity as PrepareCrashReport found them, and the local time of the crash.
TEST(CrashGuard, CrashDumpNameFromBrandAndIdentity) {
  TempFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  ReportSink sink;
  ASSERT_NE(sink.Port(), 0);
  SetReportPort(sink.Port());
  SetDataFolder(Utf8ToUtf16(folder.Path().string()));
  // The install settings are read from the config store, where each case sets Brand before
  // PrepareCrashReport runs.
  SetInstallSettingReader(GetBaseCfg);
  struct Case {
    const char16_t* brand;
    const char* identity;
    int hour, minute;
    const char* name;
  };
  const Case cases[] = {
      {u"Unearth", "M-42", 9, 5, "6122Unearth3_0_M-42_0905.dmp"},
      {u"Tolvek", "M-42", 23, 59, "6122T3_0_M-42_2359.dmp"},  // own brands keep their first letter
      {u"", "", 0, 0, "61223_0__0000.dmp"},
      // Names from settings cannot add folders to the path.
      {u"Un/earth", "../../x", 1, 2, "6122Un_earth3_0_.._.._x_0102.dmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBaseCfgValue(u"Brand", c.brand);
    SetMachineIdentityText(c.identity);
    PrepareCrashReport();
    CrashCapture capture = SampleCapture();
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    // The case's hour and minute are set in local time, and -1 lets mktime choose daylight saving,
    // so the name shows exactly that hour and minute.
    local.tm_isdst = -1;
    capture.unixTime = static_cast<uint64_t>(mktime(&local));
    CrashSnapshot snapshot;
    snapshot.capture = &capture;
    // WriteCrashDumpThread returns 1 when it has written the dump.
    ASSERT_EQ(WriteCrashDumpThread(snapshot), 1u);
    std::vector<std::string> names;
    // Each case reads and then empties the folder, so exactly one new file is expected.
    for (const auto& entry : fs::directory_iterator(folder.Path())) {
      names.push_back(entry.path().filename().string());
      fs::remove(entry.path());
    }
    EXPECT_EQ(names, std::vector<std::string>{c.name});
  }
  SetMachineIdentityText("");
  ResetConfigStore();
  SetInstallSettingReader(nullptr);
  SetDataFolder(u"");
  SetReportPort(0);
}

TEST(CrashGuard, RecordLayoutIsPinned) {
  const std::byte stack[] = {std::byte{0xAA}, std::byte{0xBB}, std::byte{0xCC}};
  const std::byte buildId[] = {std::byte{0x01}, std::byte{0x02}};
  std::vector<std::byte> out(1024);
  size_t size = EncodeCrashRecord(SampleCapture(), stack, 3, "m\n", 2, buildId, 2, out.data(), out.size());
  out.resize(size);
  // The 16-byte header is followed by five sections, each a 4-byte type and 4-byte size before its
  // payload, all little-endian. These are the capture (32 bytes), the arch word, register count
  // and registers (24), the stack address and bytes (11), the maps (2) and the build id (2). The
  // header's last two words, 5 and 0x7F = 127, match the five sections and the record's total
  // length.
  const std::vector<std::byte> golden = FromHex(
      "554E4352 0100 1000 05000000 7F000000"
      "01000000 20000000 0B000000 01000000 1000000000000000 34120000 78560000 0403020100000000"
      "02000000 18000000 01000000 02000000 1111000000000000 2222000000000000"
      "03000000 0B000000 0070000000000000 AABBCC"
      "04000000 02000000 6D0A"
      "05000000 02000000 0102");
  EXPECT_EQ(out, golden);

  CrashRecord record;
  ASSERT_TRUE(DecodeCrashRecord(out.data(), out.size(), record));
  EXPECT_EQ(record.capture.signal, 11);
  EXPECT_EQ(record.capture.faultAddress, 0x10u);
  EXPECT_EQ(record.capture.threadId, 0x1234u);
  EXPECT_EQ(record.capture.registers[1], 0x2222u);
  EXPECT_EQ(record.stackAddress, 0x7000u);
  EXPECT_EQ(record.stack.size(), 3u);
  EXPECT_EQ(record.maps, "m\n");
  EXPECT_EQ(record.buildId.size(), 2u);

  // Every cut-off record is refused, and so is a section that claims more than the record holds.
  for (size_t n = 0; n < out.size(); ++n) EXPECT_FALSE(DecodeCrashRecord(out.data(), n, record)) << n;
  std::vector<std::byte> bad = out;
  // 16 + 40 + 32 + 4 = 92 skips the header, the first two sections and the stack section's type,
  // so 0xFF lands in its size.
  bad[16 + 40 + 32 + 4] = std::byte{0xFF};  // the stack section's size
  EXPECT_FALSE(DecodeCrashRecord(bad.data(), bad.size(), record));
}

TEST(CrashGuard, RecordStaysUnderTheUploadLimit) {
  std::vector<char> maps(300000, 'x');
  std::vector<std::byte> stack(kCrashStackBytes, std::byte{0x5A});
  std::vector<std::byte> out(400000);
  size_t size = EncodeCrashRecord(SampleCapture(), stack.data(), stack.size(), maps.data(), maps.size(), nullptr,
                                  0, out.data(), out.size());
  // The 300000 bytes of maps are cut so the record ends exactly at kCrashRecordMaxBytes, while the
  // stack is kept whole.
  EXPECT_EQ(size, kCrashRecordMaxBytes);
  CrashRecord record;
  ASSERT_TRUE(DecodeCrashRecord(out.data(), size, record));
  EXPECT_EQ(record.stack.size(), kCrashStackBytes);
  EXPECT_LT(record.maps.size(), maps.size());

  // A buffer too small even without the maps gives no record.
  EXPECT_EQ(EncodeCrashRecord(SampleCapture(), stack.data(), stack.size(), nullptr, 0, nullptr, 0, out.data(), 1000),
            0u);
}

TEST(CrashGuard, UploadSendsOnlyFilesBelowTheLimit) {
  TempFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  ReportSink sink;
  ASSERT_NE(sink.Port(), 0);
  SetReportPort(sink.Port());

  auto makeFile = [&](const std::string& name, size_t size) {
    fs::path path = folder.Path() / name;
    std::ofstream out(path, std::ios::binary);
    // The bytes vary with their position, so content placed at the wrong offset would not compare
    // equal.
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
    return path;
  };
  // Refused ones first: the sends are synchronous and kept in order, so the packets that arrive
  // show which were sent.
  UploadCrashDump(Utf8ToUtf16(makeFile("empty.dmp", 0).string()));
  UploadCrashDump(Utf8ToUtf16(makeFile("limit.dmp", 262144).string()));
  UploadCrashDump(Utf8ToUtf16((folder.Path() / "missing.dmp").string()));
  const fs::path one = makeFile("one.dmp", 1);
  // An 84-character name, longer than the packet's 64-byte name field, checks that the name is
  // cut.
  const fs::path largest = makeFile(std::string(80, 'n') + ".dmp", 262143);
  UploadCrashDump(Utf8ToUtf16(one.string()));
  UploadCrashDump(Utf8ToUtf16(largest.string()));

  ASSERT_TRUE(sink.WaitFor(2, kHangBound));
  std::vector<ReceivedReport> packets = sink.Packets();
  ASSERT_EQ(packets.size(), 2u);
  const fs::path files[] = {one, largest};
  for (size_t i = 0; i < 2; ++i) {
    const std::vector<std::byte>& bytes = packets[i].bytes;
    const std::vector<std::byte> content = ReadBytes(files[i]);
    // Each packet is a 74-byte header (name field from byte 10 to 73) followed by the file's bytes
    // unchanged.
    ASSERT_EQ(bytes.size(), 74 + content.size());
    EXPECT_EQ(static_cast<int>(bytes[8]), 2);
    const std::string name = files[i].filename().string().substr(0, 64);  // the name field holds 64 bytes
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 10, name.size()), name);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), bytes.begin() + 74));
  }
  SetReportPort(0);
}
}  // namespace
