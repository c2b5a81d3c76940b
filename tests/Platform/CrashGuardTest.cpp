#include "Platform/CrashGuard.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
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
#include "support/ReportSink.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "unearth-crash-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::byte> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  if (!chars.empty()) std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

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

TEST(CrashGuard, CrashDumpNameFromBrandAndIdentity) {
  SetInstallSettingReader(GetBaseCfg);
  struct Case {
    const char16_t* brand;
    const char* identity;
    uint32_t hour, minute;
    const char16_t* name;
  };
  const Case cases[] = {
      {u"Unearth", "M-42", 9, 5, u"6122Unearth3_0_M-42_0905.dmp"},
      {u"Tolvek", "M-42", 23, 59, u"6122T3_0_M-42_2359.dmp"},  // own brands keep their first letter
      {u"", "", 0, 0, u"61223_0__0000.dmp"},
      // Names from settings cannot add folders to the path.
      {u"Un/earth", "../../x", 1, 2, u"6122Un_earth3_0_.._.._x_0102.dmp"},
  };
  for (const Case& c : cases) {
    SetBaseCfgValue(u"Brand", c.brand);
    SetMachineIdentityText(c.identity);
    EXPECT_EQ(MakeCrashDumpName(c.hour, c.minute), c.name);
  }
  SetMachineIdentityText("");
  ResetConfigStore();
  SetInstallSettingReader(nullptr);
}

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

TEST(CrashGuard, RecordLayoutIsPinned) {
  const std::byte stack[] = {std::byte{0xAA}, std::byte{0xBB}, std::byte{0xCC}};
  const std::byte buildId[] = {std::byte{0x01}, std::byte{0x02}};
  std::vector<std::byte> out(1024);
  size_t size = EncodeCrashRecord(SampleCapture(), stack, 3, "m\n", 2, buildId, 2, out.data(), out.size());
  out.resize(size);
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
  bad[16 + 40 + 32 + 4] = std::byte{0xFF};  // the stack section's size
  EXPECT_FALSE(DecodeCrashRecord(bad.data(), bad.size(), record));
}

TEST(CrashGuard, RecordStaysUnderTheUploadLimit) {
  std::vector<char> maps(300000, 'x');
  std::vector<std::byte> stack(kCrashStackBytes, std::byte{0x5A});
  std::vector<std::byte> out(400000);
  size_t size = EncodeCrashRecord(SampleCapture(), stack.data(), stack.size(), maps.data(), maps.size(), nullptr,
                                  0, out.data(), out.size());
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
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
    return path;
  };
  // Refused ones first: the sends are synchronous and kept in order, so the packets that arrive
  // show which were sent.
  UploadCrashDump(Utf8ToUtf16(makeFile("empty.dmp", 0).string()));
  UploadCrashDump(Utf8ToUtf16(makeFile("limit.dmp", 262144).string()));
  UploadCrashDump(Utf8ToUtf16((folder.Path() / "missing.dmp").string()));
  const fs::path one = makeFile("one.dmp", 1);
  const fs::path largest = makeFile(std::string(80, 'n') + ".dmp", 262143);
  UploadCrashDump(Utf8ToUtf16(one.string()));
  UploadCrashDump(Utf8ToUtf16(largest.string()));

  ASSERT_TRUE(sink.WaitFor(2, std::chrono::seconds(10)));
  std::vector<ReceivedReport> packets = sink.Packets();
  ASSERT_EQ(packets.size(), 2u);
  const fs::path files[] = {one, largest};
  for (size_t i = 0; i < 2; ++i) {
    const std::vector<std::byte>& bytes = packets[i].bytes;
    const std::vector<std::byte> content = ReadBytes(files[i]);
    ASSERT_EQ(bytes.size(), 74 + content.size());
    EXPECT_EQ(static_cast<int>(bytes[8]), 2);
    const std::string name = files[i].filename().string().substr(0, 64);  // the name field holds 64 bytes
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 10, name.size()), name);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), bytes.begin() + 74));
  }
  SetReportPort(0);
}

// ---- The guard in a process that really crashes ----

struct HelperRun {
  bool signalled = false;
  int signal = 0;
  int exitCode = -1;
};

HelperRun RunHelper(const std::string& mode, uint16_t port, const std::string& eventName, const fs::path& xdg) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env.push_back(*e);
  }
  env.push_back("XDG_DATA_HOME=" + xdg.string());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = UNEARTH_CRASH_HELPER;
  std::string portText = std::to_string(port);
  std::string modeText = mode, eventText = eventName;
  char* argv[] = {program.data(), modeText.data(), portText.data(), eventText.data(), nullptr};

  HelperRun run;
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return run;
  int status = 0;
  // Bounded: a guard that never lets the process end fails the test instead of hanging it.
  for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    if (waited == 600) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "crash helper did not end";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run.signalled = WIFSIGNALED(status);
  run.signal = run.signalled ? WTERMSIG(status) : 0;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
  return files;
}

TEST(CrashGuard, CrashingProcessLeavesAndUploadsOneRecord) {
  struct Case {
    const char* mode;
    int signal;
  };
  for (const Case& c : {Case{"segv", SIGSEGV}, Case{"abort", SIGABRT}}) {
    SCOPED_TRACE(c.mode);
    TempFolder xdg;
    ASSERT_FALSE(xdg.Path().empty());
    ReportSink sink;
    ASSERT_NE(sink.Port(), 0);
    const std::string eventName = "/unearth-crash-test-" + std::to_string(getpid());
    sem_t* event = sem_open(eventName.c_str(), O_CREAT, 0600, 0);
    ASSERT_NE(event, SEM_FAILED);

    HelperRun run = RunHelper(c.mode, sink.Port(), eventName, xdg.Path());
    EXPECT_TRUE(run.signalled) << "exit code " << run.exitCode;
    EXPECT_EQ(run.signal, c.signal);
    EXPECT_EQ(sem_trywait(event), 0) << "the crash event was not posted";
    sem_close(event);
    sem_unlink(eventName.c_str());

    std::vector<fs::path> files = FilesIn(xdg.Path() / "unearth");
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("61223_0_crash-helper_([01][0-9]|2[0-3])[0-5][0-9]\\.dmp"))) << name;
    const std::vector<std::byte> content = ReadBytes(files[0]);
    EXPECT_GE(content.size(), 1u);
    EXPECT_LE(content.size(), 262143u);

    CrashRecord record;
    ASSERT_TRUE(DecodeCrashRecord(content.data(), content.size(), record));
    EXPECT_EQ(record.capture.signal, c.signal);
    EXPECT_EQ(record.capture.processId, record.capture.threadId) << "the main thread crashed";
    if (c.signal == SIGSEGV) {
      EXPECT_EQ(record.capture.faultAddress, 0u);
    }
#if defined(__x86_64__) || defined(__aarch64__)
    EXPECT_GT(record.capture.registerCount, 0u);
    EXPECT_FALSE(record.stack.empty());
#endif
    EXPECT_NE(record.maps.find("crash_helper"), std::string::npos);
    EXPECT_FALSE(record.buildId.empty());

    ASSERT_TRUE(sink.WaitFor(1, std::chrono::seconds(10)));
    std::vector<ReceivedReport> packets = sink.Packets();
    size_t dumps = 0;
    for (const ReceivedReport& packet : packets) {
      if (packet.bytes.size() < 74 || packet.bytes[8] != std::byte{2}) continue;
      ++dumps;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.bytes.data()) + 10, name.size()), name);
      EXPECT_EQ(static_cast<char>(packet.bytes[10 + name.size()]), '\0');
      EXPECT_TRUE(packet.bytes.size() == 74 + content.size() &&
                  std::equal(content.begin(), content.end(), packet.bytes.begin() + 74));
    }
    EXPECT_EQ(dumps, 1u);
  }
}

TEST(CrashGuard, NoRecordWhenExitingOrWhenTheWriterHangs) {
  for (const char* mode : {"exiting", "hang"}) {
    SCOPED_TRACE(mode);
    TempFolder xdg;
    ASSERT_FALSE(xdg.Path().empty());
    const std::string eventName = "/unearth-crash-test-" + std::to_string(getpid());
    HelperRun run = RunHelper(mode, 9, eventName, xdg.Path());
    sem_unlink(eventName.c_str());
    EXPECT_TRUE(run.signalled) << "exit code " << run.exitCode;
    EXPECT_EQ(run.signal, SIGSEGV);
    EXPECT_TRUE(fs::is_directory(xdg.Path() / "unearth"));
    EXPECT_TRUE(FilesIn(xdg.Path() / "unearth").empty());
  }
}

}  // namespace
