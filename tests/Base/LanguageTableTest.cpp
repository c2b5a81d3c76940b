/*
 * Tests the language table, which holds key:text lines added one at a time and looks them up by
 * key without regard to case. Lookups give empty text until the table is marked loaded, and a
 * count can pick a singular form. A table can also be loaded from a package file chosen by the
 * configured Language value. The table is shared global state, so the fixture clears it before and
 * after each test.
 */
#include "Base/LanguageTable.h"

#include <gtest/gtest.h>

#include "ConfigFixture.h"

namespace {

class LanguageTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearLanguageTable(); }
  void TearDown() override { ClearLanguageTable(); }
};

TEST_F(LanguageTableTest, LinesFollowTheKeyRules) {
  AddLanguageLine(u"OK:Fine");
  AddLanguageLine(u"Spaced :with blank");
  AddLanguageLine(u"Time:\t 12:30 : noon \t");
  AddLanguageLine(u"NoColon text");
  AddLanguageLine(u":starts with a colon");
  AddLanguageLine(u"Twice:first");
  AddLanguageLine(u"TWICE:second");
  AddLanguageLine(u"Empty:");
  // Stored lines stay hidden until SetLanguageLoaded(true).
  EXPECT_EQ(GetLangText(u"OK"), u"") << "not loaded yet";
  SetLanguageLoaded(true);
  EXPECT_EQ(GetLangText(u"OK"), u"Fine");
  EXPECT_EQ(GetLangText(u"ok"), u"Fine");
  // A trailing colon on the requested key still finds the entry.
  EXPECT_EQ(GetLangText(u"OK:"), u"Fine");
  // The blank before the colon stays part of the key, so "Spaced" misses while "spaced " hits.
  EXPECT_EQ(GetLangText(u"Spaced"), u"");
  EXPECT_EQ(GetLangText(u"spaced "), u"with blank");
  // Only the first colon splits key from text, and tabs and spaces around the text are trimmed,
  // leaving "12:30 : noon".
  EXPECT_EQ(GetLangText(u"Time"), u"12:30 : noon");
  // A line without a colon, or with an empty key, adds nothing.
  EXPECT_EQ(GetLangText(u"NoColon text"), u"");
  EXPECT_EQ(GetLangText(u""), u"");
  EXPECT_EQ(GetLangText(u":"), u"");
  // "Twice" and "TWICE" are one key, so the later line replaces the earlier one.
  EXPECT_EQ(GetLangText(u"Twice"), u"second");
  // An entry with empty text reads the same as a missing key.
  EXPECT_EQ(GetLangText(u"Empty"), u"");
  EXPECT_EQ(GetLangText(u"Missing"), u"");
  ClearLanguageTable();
  EXPECT_EQ(GetLangText(u"OK"), u"");
}

// A count of one takes the singular where the table has one; every other count, and a table
// without a singular (a language without number), takes the key's own text.
TEST_F(LanguageTableTest, CountsTakeTheSingularForOne) {
  AddLanguageLine(u"Failed:%u files could not be recovered.");
  // The singular lives under the key plus "_One"; the lowercase "failed" case shows the base key
  // still matches without regard to case.
  AddLanguageLine(u"Failed_One:%u file could not be recovered.");
  // "Found" has no "_One" line, so a count of one falls back to its own text.
  AddLanguageLine(u"Found:%u");
  SetLanguageLoaded(true);
  const struct {
    const char16_t* key;
    uint64_t count;
    const char16_t* text;
  } cases[] = {
      {u"Failed", 0, u"%u files could not be recovered."}, {u"Failed", 1, u"%u file could not be recovered."},
      {u"failed", 1, u"%u file could not be recovered."},  {u"Failed", 2, u"%u files could not be recovered."},
      {u"Failed", 11, u"%u files could not be recovered."}, {u"Found", 1, u"%u"},
      {u"Missing", 1, u""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetLangCountText(c.key, c.count), c.text) << c.count;
}

using LanguagePackageTest = ConfigFolderTest;

TEST_F(LanguagePackageTest, LoadsTheInstallationsLanguageFromThePackage) {
  // Language "en" selects LANG/EN.TXT. The "//" line is dropped, and so is the blank-preceded "//
  // the counted word" after "files", but the "//" inside the URL is kept. The second OK line wins,
  // and CRLF endings never reach the texts.
  const std::string lang =
      "// English texts\r\n"
      "OK:OK\r\n"
      "Files:files \t// the counted word\r\n"
      "Web:see http://example.invalid/x\r\n"
      "OK:Okay\r\n"
      "Size:%s of %s\r\n";
  SetBaseCfgValue(u"Language", u"en");
  const std::vector<uint8_t> plain = BuildPlainPackage({TextMember("LANG/EN.TXT", lang)});
  // No SetLanguageLoaded call follows, yet lookups succeed, so a successful load leaves the table
  // usable on its own.
  ASSERT_TRUE(LoadLanguageTable(plain.data(), static_cast<uint32_t>(plain.size())));
  EXPECT_EQ(GetLangText(u"OK"), u"Okay");
  EXPECT_EQ(GetLangText(u"Files"), u"files");
  EXPECT_EQ(GetLangText(u"web"), u"see http://example.invalid/x");
  EXPECT_EQ(GetLangText(u"Size"), u"%s of %s");

  ClearLanguageTable();
  SetBaseCfgValue(u"Language", u"DE");
  // The package has no German member, so loading fails.
  EXPECT_FALSE(LoadLanguageTable(plain.data(), static_cast<uint32_t>(plain.size())));
  const std::vector<uint8_t> onlyComments =
      BuildPlainPackage({TextMember("Lang/DE.txt", "// nothing yet\r\n\r\n")});
  // A member with only comments and blank lines also fails to load, and forcing the loaded flag
  // afterwards still finds nothing.
  EXPECT_FALSE(LoadLanguageTable(onlyComments.data(), static_cast<uint32_t>(onlyComments.size())));
  SetLanguageLoaded(true);
  EXPECT_EQ(GetLangText(u"OK"), u"");
}

}  // namespace
