/*
 * Tests the settings store, a Settings.ini kept in a <company>/<product> folder below the data
 * folder. The fixture gets both names from TestNames through the globals, so tests can change
 * them. RegWriteValue and RegReadValue are checked along with the helpers built on them: the run
 * counter, the join flag, the detail code and the serve code. Stored values that are malformed
 * must be ignored or replaced. Other tests cover how the data folder comes from an xdg and a home
 * value, that writes keep the rest of the file, and that a missing folder or unsafe names leave
 * the disk untouched.
 */
#include "Base/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "Base/DataFolder.h"
#include "Base/TextConvert.h"
#include "support/WholeFile.h"

namespace fs = std::filesystem;

namespace {

std::u16string g_company;
std::u16string g_localName;

// The "Company" key gets g_company and any other key gets the local name, so a test steers the
// settings folder by setting these two globals.
std::u16string TestNames(std::u16string_view key) { return key == u"Company" ? g_company : g_localName; }

std::string ReadSettingsText(const fs::path& path) {
  return SlurpFile<std::string>(path);
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every file and folder below root, as paths relative to it.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Relative paths make the set the same for every temporary root; nested entries show as
    // "share/unearth".
    entries.insert(fs::relative(entry.path(), root).string());
  }
  return entries;
}

// A temporary root with the data folder at <root>/share/unearth and the settings of company
// "Acme", product "Finder".
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "unearth-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ / "share" / "unearth";
    // The data folder is only named here, not created; tests that need it create it themselves.
    SetDataFolder(Utf8ToUtf16(data_.string()));
    g_company = u"Acme";
    g_localName = u"Finder";
    // TearDown sets the reader back to nullptr, so the test names never reach another suite.
    SetSettingsNameReader(TestNames);
  }
  void TearDown() override {
    SetSettingsNameReader(nullptr);
    SetDataFolder(u"");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path SettingsFile() const { return data_ / "Acme" / "Finder" / "Settings.ini"; }
  void Store(const std::string& name, const std::string& value) {
    // RegWriteValue takes the value first and the name second; the ASSERT ends the test when a
    // store fails.
    ASSERT_TRUE(RegWriteValue(Utf8ToUtf16(value), Utf8ToUtf16(name)));
  }
  std::string Stored(const std::string& name) {
    std::u16string value;
    // "<absent>" stands for a failed read, so expectations can compare it like any stored text.
    return RegReadValue(Utf8ToUtf16(name), value) ? Utf16ToUtf8(value) : "<absent>";
  }

  fs::path root_;
  fs::path data_;
};

TEST_F(SettingsTest, FoldersFollowTheDataFolderAndTheNames) {
  // Both folders come back ending in a slash.
  EXPECT_EQ(GetDataFolder(), Utf8ToUtf16(data_.string() + "/"));
  EXPECT_EQ(GetSettingsFolder(), Utf8ToUtf16((data_ / "Acme" / "Finder").string() + "/"));
  ASSERT_TRUE(EnsureSettingsFolder());
  EXPECT_TRUE(fs::is_directory(data_ / "Acme" / "Finder"));
  // Only the owner bits are set: a data folder created here gets owner read, write and execute and
  // nothing for group or others.
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(DataFolder, FromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  };
  // An absolute xdg value gets "unearth/" added, with a single slash even after "/". Otherwise an
  // absolute home gets ".local/share/unearth/". With neither, the result is empty.
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/unearth/"},
      {"/x/data/", "", "/x/data/unearth/"},
      {"relative/data", "/home/u", "/home/u/.local/share/unearth/"},  // only an absolute one counts
      {nullptr, "/home/u/", "/home/u/.local/share/unearth/"},
      {"/", "/home/u", "/unearth/"},
      {nullptr, "", ""},
      {"", "relative", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf16ToUtf8(DataFolderFor(c.xdg, c.home)), c.expected) << c.expected;
}

TEST_F(SettingsTest, RunCounter) {
  ASSERT_TRUE(EnsureSettingsFolder());
  struct Case {
    const char* stored;  // nullptr: no value
    uint32_t count;
    const char* after;
  };
  // The count is kept as one character, and a call returns its code minus 47 and stores '0' plus
  // that. Stored '9' (57) gives 10 and stores ':'; '}' (125) gives 78 and stores '~'. '~' gives
  // 79, which no character above '~' can hold, so it stays. Only the first character changes, as
  // "5abc" shows.
  const Case cases[] = {
      {nullptr, 1, "1"},
      {"1", 2, "2"},
      {"9", 10, ":"},
      {"}", 78, "~"},
      {"~", 79, "~"},   // saturated: stays
      {"!", 1, "1"},    // below '1' counts as absent (c - 47 would wrap)
      {"0", 1, "1"},
      {"5abc", 6, "6abc"},
      {"\xC3\xA9", 79, "\xC3\xA9"},  // beyond '~' stays saturated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    std::error_code ec;
    // Each case starts with no settings file, so no value carries over from the case before.
    fs::remove(SettingsFile(), ec);
    if (c.stored) Store("RunNum", c.stored);
    EXPECT_EQ(IncrementRunCount(), c.count);
    EXPECT_EQ(Stored("RunNum"), c.after);
  }
}

TEST_F(SettingsTest, ConsentAndChannelCode) {
  ASSERT_TRUE(EnsureSettingsFolder());
  // With nothing stored, the join flag is false and the detail code is "0".
  EXPECT_FALSE(IsJoinImproveSoft());
  EXPECT_EQ(GetDetailValue(), u"0");

  struct JoinCase {
    const char* value;
    bool joined;
  };
  // Only the exact text "1" counts as joined; "11" and "yes" do not.
  for (const JoinCase& c : {JoinCase{"1", true}, JoinCase{"11", false}, JoinCase{"0", false}, JoinCase{"yes", false}}) {
    Store("JoinImproveSoft", c.value);
    EXPECT_EQ(IsJoinImproveSoft(), c.joined) << c.value;
  }

  struct DetailCase {
    const char* value;
    const char16_t* read;
  };
  // Of these values only "Ab12" comes back; a hyphen, a space, the empty text or a non-ASCII byte
  // make the read fall back to "0".
  for (const DetailCase& c : {DetailCase{"ab-1", u"0"}, DetailCase{"", u"0"}, DetailCase{"Ab12", u"Ab12"},
                              DetailCase{"ab 1", u"0"}, DetailCase{"\xC3\xA4x", u"0"}}) {
    Store("Detail", c.value);
    EXPECT_EQ(GetDetailValue(), c.read) << c.value;
  }
}

TEST_F(SettingsTest, ServeCodeIsMadeOnceAndKept) {
  ASSERT_TRUE(EnsureSettingsFolder());
  auto isNineDigits = [](const std::u16string& code) {
    if (code.size() != 9) return false;
    for (char16_t c : code) {
      if (c < u'0' || c > u'9') return false;
    }
    return true;
  };
  // The first call makes a code and stores it; the second must return the stored one.
  const std::u16string first = GetServeCode();
  EXPECT_TRUE(isNineDigits(first)) << Utf16ToUtf8(first);
  EXPECT_EQ(GetServeCode(), first);
  EXPECT_EQ(Stored("ServeCode"), Utf16ToUtf8(first));

  // A stored code of the wrong length or with a non-digit is replaced by a freshly made nine-digit
  // code, and that code is stored too.
  for (const char* malformed : {"12345678", "1234567890", "12345678a", " 12345678"}) {
    Store("ServeCode", malformed);
    std::u16string made = GetServeCode();
    EXPECT_TRUE(isNineDigits(made)) << malformed;
    EXPECT_EQ(Stored("ServeCode"), Utf16ToUtf8(made));
  }
  // Leading zeros are digits too, so this stored code is kept as it is.
  Store("ServeCode", "000000042");
  EXPECT_EQ(GetServeCode(), u"000000042");

  // Made codes differ (two equal draws of 9 digits: one chance in a billion).
  EXPECT_NE(MakeServeCode(), MakeServeCode());
}

TEST_F(SettingsTest, WritesKeepTheRestOfTheFile) {
  ASSERT_TRUE(EnsureSettingsFolder());
  // Names and sections here differ in case and spacing, and lines end in CR LF.
  WriteText(SettingsFile(),
            "; kept comment\r\n[Other]\r\nRunNum=9\r\n[settings]\r\nDetail=web\r\nrunnum = 3\r\n\r\n[Tail]\r\nx=1\r\n");
  // "runnum = 3" in [settings] is found despite case and spaces, so the count goes 3 to 4; RunNum
  // in [Other] is left alone.
  EXPECT_EQ(IncrementRunCount(), 4u);  // the section and the name match without case
  Store("ServeCode", "123456789");
  // The rewrite ends lines with LF, rewrites the matched line as "RunNum=4" in place and adds
  // ServeCode at the end of its section, before the blank line; the comment and the other sections
  // stay.
  EXPECT_EQ(ReadSettingsText(SettingsFile()),
            "; kept comment\n[Other]\nRunNum=9\n[settings]\nDetail=web\nRunNum=4\nServeCode=123456789\n\n"
            "[Tail]\nx=1\n");
  // The file was replaced whole: nothing else is left in the folder.
  EXPECT_EQ(Tree(data_ / "Acme" / "Finder"), std::set<std::string>{"Settings.ini"});

  // Values that would break the line structure are refused.
  EXPECT_FALSE(RegWriteValue(u"a\nDetail=evil", u"ServeCode"));
  EXPECT_FALSE(RegWriteValue(u"a\rb", u"ServeCode"));
  // Neither refused write changed the file: Detail still reads "web".
  EXPECT_EQ(Stored("Detail"), "web");

  // A read keeps 129 units.
  Store("Long", std::string(300, 'L'));
  // 300 characters are stored, but a read returns 129 of them.
  EXPECT_EQ(Stored("Long"), std::string(129, 'L'));
}

TEST_F(SettingsTest, MissingSettingsFolderReadsNothingAndWritesNothing) {
  // Only the data folder exists; the Acme/Finder folder below it does not.
  fs::create_directories(data_);
  // With nowhere to store the count, every call starts again from no value and returns 1.
  EXPECT_EQ(IncrementRunCount(), 1u);
  EXPECT_EQ(IncrementRunCount(), 1u);
  EXPECT_FALSE(IsJoinImproveSoft());
  EXPECT_EQ(GetDetailValue(), u"0");
  // A serve code is still made, though it cannot be stored.
  EXPECT_EQ(GetServeCode().size(), 9u);
  EXPECT_FALSE(RegWriteValue(u"5", u"RunNum"));
  // Nothing was created below root beyond what the test made itself.
  EXPECT_EQ(Tree(root_), (std::set<std::string>{"share", "share/unearth"}));
}

TEST_F(SettingsTest, UnsafeNamesMeanNoSettingsFile) {
  fs::create_directories(data_);
  struct Case {
    const char16_t* company;
    const char16_t* localName;
  };
  // Names that climb out with "..", contain a slash, are empty or hold a newline.
  const Case cases[] = {
      {u"../x", u"Finder"}, {u"..", u"Finder"}, {u"Acme", u".."}, {u"a/b", u"Finder"},
      {u"Acme", u"x/../../y"}, {u"", u"Finder"}, {u"Acme", u""}, {u"Ac\nme", u"Finder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.company) + " / " + Utf16ToUtf8(c.localName));
    g_company = c.company;
    g_localName = c.localName;
    EXPECT_EQ(GetSettingsFolder(), u"");
    EXPECT_FALSE(EnsureSettingsFolder());
    EXPECT_EQ(IncrementRunCount(), 1u);
    EXPECT_FALSE(RegWriteValue(u"1", u"RunNum"));
    // The result is not checked: the call is made for the writes it might attempt, which the Tree
    // check below must not find.
    GetServeCode();
    EXPECT_EQ(Tree(root_), (std::set<std::string>{"share", "share/unearth"}));
  }
  // The lower accessors refuse a subkey that leaves the data folder too.
  EXPECT_FALSE(RegWriteHklm(u"../escape", u"RunNum", u"1"));
  EXPECT_FALSE(RegWriteHklm(u"Acme/../../escape", u"RunNum", u"1"));
  EXPECT_EQ(Tree(root_), (std::set<std::string>{"share", "share/unearth"}));
}

}  // namespace
