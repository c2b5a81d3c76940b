#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Base/AppFacts.h"
#include "Base/CheckedHeap.h"
#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "support/ReportSink.h"
#include "support/ScopedEnvironment.h"
#include "support/Waits.h"

namespace {

// ---- File names ----

TEST(Paths, IsLegalFileNameChar) {
  for (char16_t c : {u'a', u'~', u' ', u'0', u'.', u'\u4E2D', u'\u4E00', u'\u9FA5'}) {
    EXPECT_TRUE(IsLegalFileNameChar(c)) << static_cast<int>(c);
  }
  for (char16_t c : {u'?', u'\t', u'\u00E9', u'\u3042', u'"', u'*', u'/', u':', u'<', u'>', u'\\',
                     u'|', u'\0', u'\x7F', u'\u9FA6', char16_t{0xD800}}) {
    EXPECT_FALSE(IsLegalFileNameChar(c)) << static_cast<int>(c);
  }
}

TEST(Paths, SanitizeLastPathPartPutsDigitsInTheLastComponentOnly) {
  std::u16string path = u"/tmp/a?b/c?d*e/";
  ASSERT_TRUE(SanitizeLastPathPart(path));
  ASSERT_EQ(path.size(), 14u);  // the trailing '/' is gone
  EXPECT_EQ(path.substr(0, 10), u"/tmp/a?b/c");
  for (size_t i : {10u, 12u}) EXPECT_TRUE(path[i] >= u'0' && path[i] <= u'9') << i;
  EXPECT_EQ(path[11], u'd');
  EXPECT_EQ(path[13], u'e');

  for (std::u16string refused : {u"C:", u"abc", u"noslash", u"/ab?", u"./x?"}) {
    EXPECT_FALSE(SanitizeLastPathPart(refused)) << Utf16ToUtf8(refused);
  }
}

TEST(Paths, NamesTooLongForLinuxAreCutBeforeTheirExtension) {
  auto bytes = [](const std::u16string& path) { return Utf16NameToUtf8(path.substr(path.rfind(u'/') + 1)).size(); };
  // 255 characters of two UTF-8 bytes each: 510 bytes.
  std::u16string path = u"/out/dir/" + std::u16string(251, u'\u00E9') + u".txt";
  ASSERT_TRUE(FitLastPathPartToNameLimit(path));
  EXPECT_EQ(path, u"/out/dir/" + std::u16string(122, u'\u00E9') + u".txt");
  EXPECT_LE(bytes(path), 248u);
  // A pair of surrogates (4 bytes) is never split; an extension of more than 16 units is no extension.
  std::u16string pairs = u"/o/";
  for (int i = 0; i < 70; ++i) pairs += u"\U0001F600";
  pairs += u".an-extension-too-long";
  ASSERT_TRUE(FitLastPathPartToNameLimit(pairs));
  EXPECT_LE(bytes(pairs), 248u);
  EXPECT_EQ(pairs.size() % 2, 1u);  // "/o/" + whole pairs
  EXPECT_EQ(Utf8ToUtf16(Utf16NameToUtf8(pairs)), pairs);
  // 255 ASCII characters fit and stay.
  std::u16string fits = u"/o/" + std::u16string(251, u'a') + u".txt";
  const std::u16string before = fits;
  EXPECT_FALSE(FitLastPathPartToNameLimit(fits));
  EXPECT_EQ(fits, before);
}

TEST(Paths, ColonsToBlanksKeepsADriveColon) {
  std::u16string caption = u"C:My:Disk:";
  ColonsToBlanks(caption);
  EXPECT_EQ(caption, u"C:My Disk ");
  std::u16string noDrive = u":a:";
  ColonsToBlanks(noDrive);
  EXPECT_EQ(noDrive, u" a ");
}

TEST(Paths, NamesFromDisksCannotLeaveTheirFolder) {
  struct Case {
    std::u16string name, expected;
  } cases[] = {
      {u"a/b\tc", u"a_b_c"},
      {u"..", u"__"},
      {u".", u"_"},
      {u"", u"_"},
      {u"...", u"..."},
      {u"..\\..\\etc", u".._.._etc"},
      {u"../../etc/passwd", u".._.._etc_passwd"},
      {std::u16string(u"a\0b", 3), u"a_b"},
      {u"x\x1F:y*?<>|\"", u"x__y______"},
      {u"\u00E9t\u00E9 \u4E2D.txt", u"\u00E9t\u00E9 \u4E2D.txt"},  // other units stay
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeDiskName(c.name), c.expected) << Utf16ToUtf8(c.name);
    char16_t* buffer = nullptr;
    ASSERT_TRUE(CopyNameSanitized(c.name.data(), static_cast<uint32_t>(c.name.size()), buffer));
    EXPECT_EQ(std::u16string(buffer), c.expected);
    EXPECT_EQ(CheckedBlockSize(buffer), (c.expected.size() + 1) * 2);
    EXPECT_EQ(FreeMem(buffer), 1u);
  }
}

TEST(Paths, IsValidShortExtension) {
  auto check = [](std::array<uint8_t, 3> bytes) {
    std::array<std::byte, 3> ext;
    for (size_t i = 0; i < 3; ++i) ext[i] = std::byte{bytes[i]};
    return IsValidShortExtension(ext);
  };
  EXPECT_TRUE(check({'T', 'X', 'T'}));
  EXPECT_TRUE(check({' ', ' ', ' '}));
  EXPECT_TRUE(check({0x1A, 0x1F, 0xE5}));  // the refused control range ends at 0x19
  EXPECT_FALSE(check({'T', 'X', 0x19}));
  EXPECT_FALSE(check({0x00, 'A', 'B'}));
  EXPECT_FALSE(check({'A', 0xFF, 'B'}));
  for (uint8_t bad : {'"', '*', '/', ':', '<', '>', '?', '\\', '|'}) {
    EXPECT_FALSE(check({'A', 'B', bad})) << bad;
  }
}

TEST(Paths, GetLowerExtension) {
  std::u16string ext = u"unchanged";
  for (std::u16string_view refused : {u"", u"a", u".profile", u"README"}) {
    EXPECT_FALSE(GetLowerExtension(refused, ext));
    EXPECT_EQ(ext, u"unchanged");
  }
  EXPECT_TRUE(GetLowerExtension(u"Photo.JPG", ext));
  EXPECT_EQ(ext, u"jpg");
  EXPECT_TRUE(GetLowerExtension(u"archive.tar.GZ", ext));
  EXPECT_EQ(ext, u"gz");
  EXPECT_TRUE(GetLowerExtension(u"name.", ext));
  EXPECT_EQ(ext, u"");
}

TEST(Paths, SplitPathComponents) {
  struct Case {
    std::u16string path;
    bool result;
    std::vector<std::u16string> components;
  } cases[] = {
      {u"C:\\a\\b", true, {u"a", u"b"}},
      {u"C:\\a\\", false, {u"a"}},
      {u"  C:\\Users\\Ann\\Desktop\\report.docx\t", true,
       {u"Users", u"Ann", u"Desktop", u"report.docx"}},
      {u"\\a\\\\b", true, {u"a", u"b"}},
      {u"C:\\", false, {}},
      {u"x", false, {}},
      {u"", false, {}},
      {u"ab", true, {u"ab"}},
      {u"C:\\dir/with/slashes", true, {u"dir/with/slashes"}},  // Windows form: '/' is no separator
      {u"/home/ann/a:b", true, {u"home", u"ann", u"a:b"}},     // Linux form: ':' is a name unit
      {u"/a/b/", false, {u"a", u"b"}},
      {u"/", false, {}},
      {u"//a", true, {u"a"}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> components;
    EXPECT_EQ(SplitPathComponents(c.path, components), c.result) << Utf16ToUtf8(c.path);
    EXPECT_EQ(components, c.components) << Utf16ToUtf8(c.path);
  }
}

// ---- Folders ----

class PathsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "paths-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = Utf8ToUtf16(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
  std::u16string folder_;
};

TEST(Paths, JoinPath) {
  EXPECT_EQ(JoinPath(u"", u"Base.dat"), u"Base.dat");
  EXPECT_EQ(JoinPath(u"/opt/unearth/", u"Base.dat"), u"/opt/unearth/Base.dat");
  EXPECT_EQ(JoinPath(u"/opt/unearth", u"Base.dat"), u"/opt/unearth/Base.dat");
  EXPECT_EQ(JoinPath(u"/data", u""), u"/data/");
}

TEST(Paths, GetAppFolderIsTheFolderOfThisProgram) {
  const std::u16string folder = GetAppFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), u'/');
  EXPECT_EQ(folder.back(), u'/');
  // glibc's short name is the last part of argv[0], found independently of /proc/self/exe.
  EXPECT_TRUE(PathExists(JoinPath(folder, Utf8ToUtf16(program_invocation_short_name))));
}

TEST_F(PathsOnDisk, PathExists) {
  EXPECT_TRUE(PathExists(folder_));
  EXPECT_FALSE(PathExists(JoinPath(folder_, u"missing")));
  EXPECT_FALSE(PathExists(u""));
  // A NUL would cut the name short and ask about another path.
  EXPECT_FALSE(PathExists(folder_ + std::u16string(1, u'\0') + u"x"));
  std::filesystem::create_symlink("/nonexistent/target", root_ + "/dangling");
  EXPECT_TRUE(PathExists(JoinPath(folder_, u"dangling")));
}

std::u16string pickedFolder;
bool FakePicker(std::u16string_view, std::u16string& path) {
  path = pickedFolder;
  return true;
}

TEST(Paths, BrowseForFolderUsesTheInstalledPicker) {
  std::u16string path = u"before";
  EXPECT_FALSE(BrowseForFolder(u"SelPath", path));  // nothing installed: nothing chosen
  EXPECT_EQ(path, u"before");

  SetFolderPicker(FakePicker);
  pickedFolder = u"";
  EXPECT_FALSE(BrowseForFolder(u"SelPath", path));
  EXPECT_EQ(path, u"before");
  pickedFolder = u"/media/usb";
  EXPECT_TRUE(BrowseForFolder(u"SelPath", path));
  EXPECT_EQ(path, u"/media/usb");
  SetFolderPicker(nullptr);
}

int centerCalls = 0;
bool FakeCenterer(QWidget*, int height, int width) {
  ++centerCalls;
  return height == 255 && width == 340;
}

TEST(Paths, CenterOnMainWindowUsesTheInstalledMover) {
  auto* window = reinterpret_cast<QWidget*>(0x1000);  // never dereferenced here
  EXPECT_FALSE(CenterOnMainWindow(window, 255, 340));
  SetWindowCenterer(FakeCenterer);
  EXPECT_FALSE(CenterOnMainWindow(nullptr, 255, 340));
  EXPECT_EQ(centerCalls, 0);
  EXPECT_TRUE(CenterOnMainWindow(window, 255, 340));
  EXPECT_EQ(centerCalls, 1);
  SetWindowCenterer(nullptr);
}

// ---- Installation settings, brands and web pages ----

std::u16string brandSetting;
std::u16string languageSetting;
std::u16string FakeSettings(std::u16string_view name) {
  if (name == u"Brand") return brandSetting;
  if (name == u"language") return languageSetting;
  return {};
}

TEST(Paths, BrandSwitches) {
  EXPECT_FALSE(IsOwnBrand());  // no configuration yet: every setting is empty
  EXPECT_FALSE(IsCorvaneBrand());
  SetInstallSettingReader(FakeSettings);
  struct Case {
    std::u16string brand;
    bool own, corvane;
  } cases[] = {
      {u"Tolvek", true, false},  {u"Orsanti", true, false}, {u"Brisvane", true, false},
      {u"Corvane", false, true}, {u"corvane", false, false}, {u"TOLVEK", false, false},
      {u"Unearth", false, false}, {u"Tolvek ", false, false}, {u"", false, false},
  };
  for (const Case& c : cases) {
    brandSetting = c.brand;
    EXPECT_EQ(IsOwnBrand(), c.own) << Utf16ToUtf8(c.brand);
    EXPECT_EQ(IsCorvaneBrand(), c.corvane) << Utf16ToUtf8(c.brand);
  }
  SetInstallSettingReader(nullptr);
  brandSetting.clear();
}

std::mutex launchLock;
std::vector<std::vector<std::string>> launched;
bool launchSucceeds = true;
bool RecordingLauncher(const std::vector<std::string>& argv) {
  std::lock_guard lock(launchLock);
  launched.push_back(argv);
  return launchSucceeds;
}

class PathsWebPage : public ::testing::Test {
 protected:
  void SetUp() override {
    launched.clear();
    launchSucceeds = true;
    SetProgramLauncher(RecordingLauncher);
    SetInstallSettingReader(FakeSettings);
  }
  void TearDown() override {
    SetProgramLauncher(nullptr);
    SetInstallSettingReader(nullptr);
    languageSetting.clear();
  }
};

TEST_F(PathsWebPage, HttpAddressesAreLaunchedAsOneArgument) {
  const std::u16string accepted[] = {
      u"https://example.com/help/helpvideo.html",
      u"http://example.com",
      u"HTTPS://EXAMPLE.COM/",
      u"http://example.com:8080/a?b=c&d=e#top",
      u"https://example.com/a%20b/(x)*+,;=!~_.-",
      u"http://127.0.0.1/",
      u"http://[::1]:8080/page",
      u"https://example.com?q=1",
  };
  for (const std::u16string& url : accepted) {
    launched.clear();
    EXPECT_TRUE(IsOpenableWebAddress(url)) << Utf16ToUtf8(url);
    EXPECT_TRUE(OpenWebPage(url)) << Utf16ToUtf8(url);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0], (std::vector<std::string>{"xdg-open", Utf16ToUtf8(url)}));
  }
}

TEST_F(PathsWebPage, EverythingElseIsRefusedAndNothingStarts) {
  const std::u16string refused[] = {
      u"",
      u"file:///etc/passwd",
      u"/usr/bin/xterm",
      u"javascript:alert(1)",
      u"https://example.com/\"; rm -rf /",
      u"https://example.com/`id`",
      u"https://example.com/$(id)",
      u"https://example.com/it's",
      u"https://example.com/a b",
      u"https://example.com/a\nb",
      u"https://example.com/a\\b",
      u"https://example.com/<script>",
      u"https://example.com/%zz",
      u"https://example.com/%4",
      u"https://example.com/\u4E2D",
      u" https://example.com",
      u"https://",
      u"https:///path",
      u"https://user:pass@example.com/",
      u"https://-oProxyCommand=x/",
      u"https://exa mple.com/",
      u"https://example.com:80a/",
      u"https://example.com:/",
      u"https://[::1/",
      u"http:/example.com",
      u"ftp://example.com/",
      u"tencent://message/?uin=1",
      u"xdg-open",
      u"-https://example.com",
      u"https://example.com/" + std::u16string(2100, u'a'),
      std::u16string(u"https://example.com/\0x", 22),
  };
  for (const std::u16string& url : refused) {
    EXPECT_FALSE(IsOpenableWebAddress(url)) << Utf16ToUtf8(url);
    EXPECT_FALSE(OpenWebPage(url)) << Utf16ToUtf8(url);
  }
  EXPECT_TRUE(launched.empty());
}

TEST(Paths, LaunchProgramTellsWhetherTheProgramStarted) {
  EXPECT_TRUE(LaunchProgram({"true", "ignored; false"}));
  EXPECT_FALSE(LaunchProgram({"unearth-no-such-program"}));
  EXPECT_FALSE(LaunchProgram({}));
}

TEST_F(PathsWebPage, AFailedLaunchIsReportedWhenTheLanguageIsEnglish) {
  ReportSink sink;
  ASSERT_NE(sink.Port(), 0);
  SetMachineIdentityText("paths-test-machine");
  SetReportEndpoints("127.0.0.1", "127.0.0.1");
  SetReportPort(sink.Port());
  SetOptedIn(true);
  launchSucceeds = false;

  languageSetting = u"CN";
  EXPECT_FALSE(OpenWebPage(u"https://example.com/"));  // sent nothing
  languageSetting = u"EN";
  EXPECT_FALSE(OpenWebPage(u"https://example.com/"));  // sent at once, before returning
  EXPECT_EQ(launched.size(), 2u);

  ASSERT_TRUE(sink.WaitFor(1, kHangBound));
  const std::vector<ReceivedReport> packets = sink.Packets();
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_TRUE(packets[0].isEvent);
  EXPECT_EQ(packets[0].event.code, 51u);
  EXPECT_EQ(packets[0].event.text.rfind("Open web by default browser failed", 0), 0u);

  SetReportPort(0);
  SetOptedIn(false);
}

}  // namespace

// Only executable files in PATH's absolute folders count; a relative folder is never searched.
TEST_F(PathsOnDisk, FindProgramInPathTakesExecutableFilesOfAbsoluteFolders) {
  const std::filesystem::path bin = std::filesystem::path(root_) / "bin";
  std::filesystem::create_directories(bin / "folder-named-tool");
  std::ofstream(bin / "tool") << "#!/bin/sh\n";
  std::ofstream(bin / "plain") << "data\n";
  std::filesystem::permissions(bin / "tool", std::filesystem::perms::owner_all);
  ScopedEnvironment environment;
  environment.Set("PATH", ("relative:" + bin.string()).c_str());
  EXPECT_EQ(FindProgramInPath("tool"), (bin / "tool").string());
  EXPECT_EQ(FindProgramInPath("plain"), "");
  EXPECT_EQ(FindProgramInPath("folder-named-tool"), "");
  EXPECT_EQ(FindProgramInPath("bin/tool"), "");
  EXPECT_EQ(FindProgramInPath(""), "");
}
