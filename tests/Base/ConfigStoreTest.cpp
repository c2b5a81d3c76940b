/*
 * Tests the configuration store: Base.dat settings read through the INI reader, the scrambled
 * package with the brand's VerCfg and a language file, the matching of "Edition-Key:value" lines,
 * and the values derived from them (key number, product caption, settings folder, path parts). The
 * fixture tests write Base.dat and the package into a folder and call InitSoftCfg, which returns
 * false and puts the failure's text into its out parameter. The other tests fill the store
 * directly with SetBaseCfgValue("Version"), MatchCfgLine and SetConfigLoaded(true). Several of
 * them call ResetConfigStore before and after their work because the store is process-wide state.
 */
#include "Base/ConfigStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>

#include "Base/IniFile.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/Settings.h"
#include "ConfigFixture.h"

namespace {

using ConfigStoreTest = ConfigFolderTest;

TEST_F(ConfigStoreTest, LoadsSettingsEditionValuesAndLanguage) {
  // The extra text is added after the edition values; its "[Other]" section has its own Brand, and
  // the expected "Unearth" shows that only the Brand in [Setting] counts.
  WriteBaseDat(BaseDatText("Unearth", "Standard", "EN",
                           "Owner=ue\nDetail=ab\nNoPickFile=1\nDelFileTag=#x\n[Other]\nBrand=Wrong\n"));
  // Default lines apply to any edition; the "Standard-" line only matches because Base.dat names
  // the Standard edition.
  WritePackage(MinimalMembers("Default-Key:7\nDefault-Splash:1\nStandard-MovFragRecovery:1\n",
                              "OK:Fine\n"));
  std::u16string error = u"untouched";
  ASSERT_TRUE(InitSoftCfg(error));
  // A successful start-up leaves the error text as it was, so a caller cannot rely on it being
  // cleared.
  EXPECT_EQ(error, u"untouched");
  EXPECT_EQ(ConfigLoaded.load(), 1u);
  EXPECT_EQ(GetBaseCfg(u"Brand"), u"Unearth");
  // Lookup names ignore case and may carry the trailing colon: "VERSION:" finds the stored
  // Version.
  EXPECT_EQ(GetBaseCfg(u"VERSION:"), u"Standard");
  EXPECT_EQ(GetBaseCfg(u"Language"), u"EN");
  EXPECT_EQ(GetBaseCfg(u"NoPickFile"), u"1");
  // A name with no value and the empty name both give the empty string rather than failing.
  EXPECT_EQ(GetBaseCfg(u"NoParseLsn"), u"");
  EXPECT_EQ(GetBaseCfg(u""), u"");
  // "DelFileTag" only sets the character; it is not a stored setting.
  EXPECT_EQ(GetDeletedNameChar(), u'#');
  EXPECT_EQ(GetBaseCfg(u"DelFileTag"), u"");
  // GetSoftCfgKeyNumber turns the Key text "7" into the number 7.
  EXPECT_EQ(GetSoftCfg(u"Key"), u"7");
  EXPECT_EQ(GetSoftCfgKeyNumber(), 7);
  EXPECT_EQ(GetSoftCfg(u"Splash"), u"1");
  // Only the Standard-prefixed line switches MOV recovery on; with no MTS line, that flag stays 0.
  EXPECT_EQ(MovFragRecoveryEnabled.load(), 1u);
  EXPECT_EQ(MtsFragRecoveryEnabled.load(), 0u);
  EXPECT_EQ(GetLangText(u"OK"), u"Fine");
  // The brand predicates read "Brand" from the store once it is loaded.
  EXPECT_FALSE(IsOwnBrand());
  EXPECT_FALSE(IsCorvaneBrand());
}

// The VerCfg is looked up under the brand's own folder ("Corvane/VerCfg.txt"), and the language
// file under "Lang/" with the language code.
TEST_F(ConfigStoreTest, BrandSwitchesReadTheLoadedBrand) {
  WriteBaseDat(BaseDatText("Corvane"));
  WritePackage({TextMember("Corvane/VerCfg.txt", "Default-Key:1\n"), TextMember("Lang/EN.txt", "OK:OK\n")});
  std::u16string error;
  ASSERT_TRUE(InitSoftCfg(error));
  EXPECT_TRUE(IsCorvaneBrand());
  EXPECT_FALSE(IsOwnBrand());
}

// Each case starts from an empty store and only the files it names, so InitSoftCfg stops at that
// case's first missing piece. Base.dat gives errors 1 to 3 for Brand, Version and language, in
// that order. The package gives error 1 when absent, 4 for the brand's VerCfg and 5 for the
// language file. A missing Key fails with empty text.
TEST_F(ConfigStoreTest, EveryFailureGivesItsExactText) {
  const std::string goodCfg = "Default-Key:1\n";
  const std::string goodLang = "OK:OK\n";
  struct Case {
    const char* what;
    std::string baseDat;  // empty: no Base.dat at all
    bool writePackage;
    std::vector<ZipMember> members;
    const char16_t* expected;
  };
  // A VerCfg or language file that holds only comments or blank lines counts as missing. The last
  // two cases show that a Key for another edition does not count.
  const Case cases[] = {
      {"no Base.dat", "", true, MinimalMembers(), u"ReadBaseCfg err 1"},
      {"no Brand", BaseDatText("", "Standard", "EN"), true, MinimalMembers(), u"ReadBaseCfg err 1"},
      {"empty Brand", "[Setting]\nBrand=\nVersion=Standard\nlanguage=EN\n", true, MinimalMembers(),
       u"ReadBaseCfg err 1"},
      {"Brand outside the section", "[Other]\nBrand=Unearth\n[Setting]\nVersion=S\nlanguage=EN\n", true,
       MinimalMembers(), u"ReadBaseCfg err 1"},
      {"no Version", BaseDatText("Unearth", "", "EN"), true, MinimalMembers(), u"ReadBaseCfg err 2"},
      {"no language", BaseDatText("Unearth", "Standard", ""), true, MinimalMembers(), u"ReadBaseCfg err 3"},
      {"no package", BaseDatText(), false, {}, u"GetSoftCfgFromFile err 1"},
      {"no VerCfg of the brand", BaseDatText("Other"), true, MinimalMembers(),
       u"GetSoftCfgFromFile err 4"},
      {"VerCfg without a line", BaseDatText(), true, MinimalMembers("// only a comment\n\n"),
       u"GetSoftCfgFromFile err 4"},
      {"no language file", BaseDatText("Unearth", "Standard", "DE"), true, MinimalMembers(),
       u"GetSoftCfgFromFile err 5"},
      {"language file without a line", BaseDatText(), true, MinimalMembers(goodCfg, "\n\n"),
       u"GetSoftCfgFromFile err 5"},
      {"no Key", BaseDatText(), true, MinimalMembers("Default-Splash:1\n"), u""},
      {"Key of another edition only", BaseDatText(), true, MinimalMembers("Other-Key:1\n"), u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetConfigStore();
    // Removing both files keeps a case from seeing what the previous case wrote.
    std::filesystem::remove(folder_.Path() / "Base.dat");
    std::filesystem::remove(folder_.Path() / "Recovery.dat");
    if (!c.baseDat.empty()) WriteBaseDat(c.baseDat);
    if (c.writePackage) WritePackage(c.members);
    std::u16string error;
    EXPECT_FALSE(InitSoftCfg(error));
    EXPECT_EQ(error, c.expected);
  }
}

// Each changed package is announced to the store through ExpectPackage with its size, digest and
// scramble value. A mismatch in size or digest is refused with error 3 before anything is
// unpacked.
TEST_F(ConfigStoreTest, PackageMustHaveExactSizeAndDigest) {
  WriteBaseDat(BaseDatText());
  const BuiltPackage good = ScramblePackage(BuildPlainPackage(MinimalMembers()));

  struct Case {
    const char* what;
    std::vector<uint8_t> stored;
    bool digestOfStored;  // expect the digest of the stored bytes (only the size is then wrong)
  };
  std::vector<uint8_t> longer = good.stored;
  longer.push_back(0);
  std::vector<uint8_t> shorter(good.stored.begin(), good.stored.end() - 1);
  std::vector<uint8_t> flipped = good.stored;
  // Flips the lowest bit of the middle byte, so the size stays right and only the digest can catch
  // it.
  flipped[flipped.size() / 2] ^= 0x01;
  const Case cases[] = {
      {"one byte longer", longer, true},
      {"one byte shorter", shorter, true},
      {"one bit changed", flipped, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetConfigStore();
    WriteStoredPackage(c.stored);
    BuiltPackage expected = good;
    // With the digest taken from the stored bytes themselves, only the size check is left to
    // refuse the file.
    if (c.digestOfStored) expected.digest = Md5Upper(c.stored);
    ExpectPackage(expected);
    std::u16string error;
    EXPECT_FALSE(InitSoftCfg(error));
    EXPECT_EQ(error, u"GetSoftCfgFromFile err 3");
  }

  ResetConfigStore();
  // An empty package file is treated like a missing one (error 1), not like a bad digest.
  WriteStoredPackage({});
  std::u16string error;
  EXPECT_FALSE(InitSoftCfg(error));
  EXPECT_EQ(error, u"GetSoftCfgFromFile err 1");

  // A wrong scramble value gives bytes that are no archive: nothing is found.
  ResetConfigStore();
  WriteStoredPackage(good.stored);
  BuiltPackage wrongScramble = good;
  // Changes one bit in each byte of the 16-bit value, so every unscrambled word is wrong while
  // size and digest still match.
  wrongScramble.scramble ^= 0x0101;
  ExpectPackage(wrongScramble);
  EXPECT_FALSE(InitSoftCfg(error));
  EXPECT_EQ(error, u"GetSoftCfgFromFile err 4");

  ResetConfigStore();
  ExpectPackage(good);
  // The two steps can run separately; ReadBaseCfg goes first because the package lookup needs the
  // brand and language it reads.
  ASSERT_TRUE(ReadBaseCfg(error));
  EXPECT_TRUE(GetSoftCfgFromFile(error));
  EXPECT_EQ(GetLangText(u"OK"), u"OK");
}

// The VerCfg covers several matching rules. An edition line beats a Default line even when it
// comes first, and the later of two Default lines wins. The "Default-" and edition prefixes must
// match in case ("Default-splash", "DEFAULT-ShowDev" and "standard-ShowUsbDev" are ignored),
// although lookups ignore case. Values are trimmed, and a trailing "//" comment is dropped while
// "//" inside the URL stays. Commented-out lines, other editions and unknown keys store nothing,
// and "12ab" gives the key number 12.
TEST_F(ConfigStoreTest, EditionLinesWinOverDefaultsAndKeysAreSpelledExactly) {
  const std::string verCfg =
      "Standard-ProName:Edition name\n"
      "Default-ProName:Default name\n"
      "Default-Company:First\n"
      "Default-Company:Second\n"
      "Default-splash:1\n"
      "DEFAULT-ShowDev:1\n"
      "standard-ShowUsbDev:1\n"
      "Default-Key:12ab\n"
      "Default-SetParam:  1   // switch on the settings button\n"
      "Default-Web:http://example.invalid/a//b\n"
      "// Default-NewMenu:1\n"
      "Default-HelpSoft:\tpage.html\t\n"
      "Other-ClassifyFile:1\n"
      "Default-Link3:third\n"
      "Default-Unknown:1\n";
  std::u16string error;
  ASSERT_TRUE(InitWith(verCfg, "OK:OK\n", error));
  EXPECT_EQ(GetSoftCfg(u"ProName"), u"Edition name");
  EXPECT_EQ(GetSoftCfg(u"Company"), u"Second");
  EXPECT_EQ(GetSoftCfg(u"Splash"), u"");
  EXPECT_EQ(GetSoftCfg(u"ShowDev"), u"");
  EXPECT_EQ(GetSoftCfg(u"ShowUsbDev"), u"");
  EXPECT_EQ(GetSoftCfg(u"SetParam"), u"1");
  EXPECT_EQ(GetSoftCfg(u"setparam"), u"1");
  EXPECT_EQ(GetSoftCfg(u"SetParam:"), u"1");
  EXPECT_EQ(GetSoftCfg(u"Web"), u"http://example.invalid/a//b");
  EXPECT_EQ(GetSoftCfg(u"NewMenu"), u"");
  EXPECT_EQ(GetSoftCfg(u"HelpSoft"), u"page.html");
  EXPECT_EQ(GetSoftCfg(u"ClassifyFile"), u"");
  EXPECT_EQ(GetSoftCfg(u"link3"), u"third");
  EXPECT_EQ(GetSoftCfg(u"Unknown"), u"");
  EXPECT_EQ(GetSoftCfgKeyNumber(), 12);
}

// UNEARTH_TRACE names a file that receives a line for each failed lookup made after loading.
TEST_F(ConfigStoreTest, LookupsBeforeLoadingAreEmptyAndUntraced) {
  CfgTempFolder traceFolder;
  const std::string tracePath = (traceFolder.Path() / "trace.txt").string();
  setenv("UNEARTH_TRACE", tracePath.c_str(), 1);
  SetBaseCfgValue(u"Version", u"Standard");
  // MatchCfgLine stores the value even before the store counts as loaded; GetSoftCfg hides it
  // until then.
  MatchCfgLine(u"Default-Splash:1", u"Standard", u"Splash:");
  EXPECT_EQ(GetSoftCfg(u"Splash"), u"");  // not loaded yet
  SetConfigLoaded(true);
  EXPECT_EQ(GetSoftCfg(u""), u"");
  // Neither the lookup before loading nor the empty name wrote to the trace.
  EXPECT_FALSE(std::filesystem::exists(tracePath));
  EXPECT_EQ(GetSoftCfg(u"Splash"), u"1");
  EXPECT_EQ(GetSoftCfg(u"ShowDev"), u"");
  unsetenv("UNEARTH_TRACE");
  const std::vector<uint8_t> trace = CfgReadFile(tracePath);
  // The trace line carries the edition and the lookup name lowercased with its colon added.
  EXPECT_EQ(std::string(trace.begin(), trace.end()), "****** Get soft cfg failed: Standard showdev:\n");
}

// MatchCfgLine returns true only when it stores the line. The edition must match in case ("pro" is
// not "Pro"), and the line must start with its prefix, so a leading space refuses it. " 1 " is
// trimmed to "1" and overrides the Default "0".
TEST(ConfigStoreMatch, MatchCfgLineStoresUnderDefaultOrEditionKey) {
  ResetConfigStore();
  SetBaseCfgValue(u"Version", u"Pro");
  SetConfigLoaded(true);
  EXPECT_TRUE(MatchCfgLine(u"Default-Splash:0", u"Pro", u"Splash:"));
  EXPECT_TRUE(MatchCfgLine(u"Pro-Splash: 1 ", u"Pro", u"Splash:"));
  EXPECT_FALSE(MatchCfgLine(u"Pro-Splash:1", u"pro", u"Splash:"));
  EXPECT_FALSE(MatchCfgLine(u" Default-Splash:1", u"Pro", u"Splash:"));
  EXPECT_EQ(GetSoftCfg(u"SPLASH"), u"1");
  std::vector<std::u16string> keys;
  BuildKnownCfgKeys(keys);
  // BuildKnownCfgKeys lists 59 names, each spelled with its trailing colon; only these keys are
  // stored.
  EXPECT_EQ(keys.size(), 59u);
  for (const auto& key : {u"Key:", u"Link5:", u"SupporterMobilePhone:", u"cmf:", u"SureQuit:"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << Utf16ToUtf8(key);
  ResetConfigStore();
}

// Leading spaces are skipped, one sign is read, and parsing stops at the first non-digit. So "- 3"
// gives 0, and values beyond int clamp to INT_MAX or INT_MIN.
TEST(ConfigStoreMatch, KeyNumberFollowsAtoi) {
  const std::pair<const char16_t*, int> cases[] = {
      {u"12ab", 12}, {u"abc", 0},        {u"  -7", -7},         {u"+5x", 5},
      {u"096", 96},  {u"99999999999", INT_MAX}, {u"-99999999999", INT_MIN}, {u"- 3", 0},
  };
  for (const auto& [value, number] : cases) {
    ResetConfigStore();
    SetBaseCfgValue(u"Version", u"S");
    SetConfigLoaded(true);
    MatchCfgLine(u"Default-Key:" + std::u16string(value), u"S", u"Key:");
    EXPECT_EQ(GetSoftCfgKeyNumber(), number) << Utf16ToUtf8(value);
  }
  ResetConfigStore();
}

// The caption is Owner, Version and a tag joined by "-" and upper-cased. With channel "0", a
// two-letter Detail becomes the tag ("UE-STANDARD-AB"), but a five-letter one does not, and
// neither does a missing Detail, so the tag stays "0". With channel "7x" the channel wins over the
// Detail ("UE-STANDARD-7X").
TEST(ConfigStoreMatch, ProductCaptionTakesShortDetailOnceAndIsUpperCase) {
  struct Case {
    const char16_t* channel;
    const char16_t* detail;  // null: not set
    const char16_t* caption;
  };
  const Case cases[] = {
      {u"0", u"ab", u"UE-STANDARD-AB"},
      {u"0", u"abcde", u"UE-STANDARD-0"},
      {u"0", nullptr, u"UE-STANDARD-0"},
      {u"7x", u"ab", u"UE-STANDARD-7X"},
  };
  for (const auto& c : cases) {
    ResetConfigStore();
    SetAppChannelCode(c.channel);
    SetBaseCfgValue(u"Owner", u"ue");
    SetBaseCfgValue(u"Version", u"Standard");
    if (c.detail) SetBaseCfgValue(u"Detail", c.detail);
    EXPECT_EQ(GetProductCaption(), c.caption);
  }
  ResetConfigStore();
}

// The configuration's start-up names the settings file's folder after the edition values,
// whatever reader was there before.
TEST_F(ConfigStoreTest, StartUpNamesTheSettingsFolderFromTheEditionValues) {
  // A reader that would name another folder shows that the start-up replaces it, since the folder
  // still ends in "/Acme/Finder/".
  SetSettingsNameReader([](std::u16string_view) { return std::u16string(u"Elsewhere"); });
  std::u16string error;
  ASSERT_TRUE(InitWith("Default-Key:1\nDefault-Company:Acme\nDefault-LocalName:Finder\n", "OK:OK\n", error));
  const std::u16string folder = GetSettingsFolder();
  const std::u16string_view expected = u"/Acme/Finder/";
  ASSERT_GE(folder.size(), expected.size());
  EXPECT_EQ(std::u16string_view(folder).substr(folder.size() - expected.size()), expected);
  // Clears the reader so later tests start without one.
  SetSettingsNameReader(nullptr);
}

TEST_F(ConfigStoreTest, ProductCaptionIsComputedOnceAfterLoading) {
  WriteBaseDat(BaseDatText("Unearth", "Standard", "EN", "Owner=o\nDetail=dd\n"));
  WritePackage(MinimalMembers());
  std::u16string error;
  ASSERT_TRUE(InitSoftCfg(error));
  EXPECT_EQ(GetProductCaption(), u"O-STANDARD-DD");
  EXPECT_EQ(GetProductCaption(), u"O-STANDARD-DD");
  // The start-up stores the channel code of the settings file; the tag follows it.
  SetAppChannelCode(u"77");
  // After the channel code changes, the tag follows it, and repeated calls return the same
  // caption.
  EXPECT_EQ(GetProductCaption(), u"O-STANDARD-77");
  EXPECT_EQ(GetProductCaption(), u"O-STANDARD-77");
}

// Reads from the [Setting] section, whose header is matched ignoring case and spaces, as are key
// names. The first "BRAND" wins over "brand=Second", and a later [Setting] section is searched as
// well. Quotes are stripped only in matching pairs, so "\"half" keeps its quote. Lines starting
// with ";" are skipped, while a ";" inside a value stays. CRLF line ends are accepted.
TEST(ConfigStoreIni, ReaderFollowsPrivateProfileRules) {
  const std::string longValue(300, 'v');
  const std::string ini =
      "; comment line\n"
      "[Other]\n"
      "Brand=Wrong\n"
      "[ setting ]\r\n"
      "  BRAND  =  \"Quoted Brand\"  \r\n"
      "brand=Second\n"
      "Version='single'\n"
      "Mixed=\"half\n"
      ";Owner=commented\n"
      "Long=" + longValue + "\n"
      "Spaced = a ; b \n"
      "Empty=\n"
      "[Setting]\n"
      "Late=from the second section\n";
  const auto value = [&](const char16_t* name) {
    return ReadIniValueFromBytes(ini.data(), static_cast<uint32_t>(ini.size()), u"Setting", name);
  };
  EXPECT_EQ(value(u"Brand"), u"Quoted Brand");
  EXPECT_EQ(value(u"version"), u"single");
  EXPECT_EQ(value(u"Mixed"), u"\"half");
  EXPECT_EQ(value(u"Owner"), u"");
  // A 300-character value comes back cut to 259 characters.
  EXPECT_EQ(value(u"Long"), std::u16string(259, u'v'));
  EXPECT_EQ(value(u"Spaced"), u"a ; b");
  EXPECT_EQ(value(u"Empty"), u"");
  EXPECT_EQ(value(u"Late"), u"from the second section");
  // A section that does not exist gives the empty string.
  EXPECT_EQ(ReadIniValueFromBytes(ini.data(), static_cast<uint32_t>(ini.size()), u"Missing", u"Brand"), u"");

  // UTF-16LE with its byte-order mark, and UTF-8 with one.
  std::vector<uint8_t> wide = {0xFF, 0xFE};
  // Builds UTF-16LE text after the FF FE mark, writing each code unit low byte first.
  for (char16_t c : std::u16string(u"[Setting]\r\nBrand=Gr\u00FCn\r\n")) {
    wide.push_back(static_cast<uint8_t>(c));
    wide.push_back(static_cast<uint8_t>(c >> 8));
  }
  EXPECT_EQ(ReadIniValueFromBytes(wide.data(), static_cast<uint32_t>(wide.size()), u"Setting", u"Brand"),
            u"Gr\u00FCn");
  const std::string bom = "\xEF\xBB\xBF[Setting]\nBrand=Gr\xC3\xBCn\n";
  EXPECT_EQ(ReadIniValueFromBytes(bom.data(), static_cast<uint32_t>(bom.size()), u"Setting", u"Brand"),
            u"Gr\u00FCn");
}

// A path part must be non-empty with no "/", no ".." anywhere (even "a..b") and no control
// characters such as tab, newline or DEL. A single dot ("a.b") is allowed.
TEST(ConfigStoreMatch, PathPartsAreValidated) {
  const std::pair<const char16_t*, bool> cases[] = {
      {u"Unearth", true},   {u"My Recovered Files", true}, {u"a.b", true},
      {u"", false},         {u"../x", false},               {u"a/b", false},
      {u"..", false},       {u"a..b", false},               {u"tab\there", false},
      {u"nl\n", false},     {u"\x7F", false},
  };
  for (const auto& [value, safe] : cases) EXPECT_EQ(IsSafeCfgPathPart(value), safe) << Utf16ToUtf8(value);

  ResetConfigStore();
  SetBaseCfgValue(u"Version", u"S");
  SetConfigLoaded(true);
  MatchCfgLine(u"Default-SaveDir:../../etc", u"S", u"SaveDir:");
  MatchCfgLine(u"Default-Company:Unearth", u"S", u"Company:");
  // GetSoftCfgPathPart refuses the unsafe value with an empty string, while GetSoftCfg still
  // returns the raw text.
  EXPECT_EQ(GetSoftCfgPathPart(u"SaveDir"), u"");
  EXPECT_EQ(GetSoftCfg(u"SaveDir"), u"../../etc");
  EXPECT_EQ(GetSoftCfgPathPart(u"Company"), u"Unearth");
  ResetConfigStore();
}

// The online notice may change SoftCfg while other threads read it.
TEST(ConfigStoreMatch, EditionValuesCanChangeWhileRead) {
  // Four readers keep reading Advert while this thread alternates it between "old" and "new" 300
  // times. A reader that ever sees any other text counts a failure.
  ResetConfigStore();
  SetBaseCfgValue(u"Version", u"S");
  SetConfigLoaded(true);
  MatchCfgLine(u"Default-Advert:old", u"S", u"Advert:");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::u16string v = GetSoftCfg(u"Advert");
        if (v != u"old" && v != u"new") bad.fetch_add(1);
        // Four readers that never let go of the store starve the writer in the slower builds.
        std::this_thread::yield();
      }
    });
  for (int i = 0; i < 300; ++i) {
    MatchCfgLine(i % 2 ? u"Default-Advert:old" : u"Default-Advert:new", u"S", u"Advert:");
    // i % 5 + 1 cycles Link1 to Link5, so other keys are written too while Advert is being read.
    MatchCfgLine(u"Default-Link" + U16(std::to_string(i % 5 + 1)) + u":x", u"S",
                 u"Link" + U16(std::to_string(i % 5 + 1)) + u":");
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  ResetConfigStore();
}

// UnscramblePackage XORs each whole little-endian 16-bit word with the value and leaves an odd
// last byte alone. For example, 0x3412 ^ 0xA55A = 0x9148 gives the bytes 48 91, and 0xFF is
// unchanged. A second pass restores the input.
TEST(ConfigStoreMatch, UnscrambleIsItsOwnInverseOnWholeWords) {
  std::vector<uint8_t> bytes = {0x00, 0x00, 0x12, 0x34, 0xFF};
  UnscramblePackage(bytes.data(), static_cast<uint32_t>(bytes.size()), 0xA55A);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x5A, 0xA5, 0x48, 0x91, 0xFF}));
  UnscramblePackage(bytes.data(), static_cast<uint32_t>(bytes.size()), 0xA55A);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x00, 0x12, 0x34, 0xFF}));
  // ConfigErrorText gives the same texts InitSoftCfg reports, and kNone gives an empty one.
  EXPECT_EQ(ConfigErrorText(ConfigError::kInitSoftCfg1), u"InitSoftCfg err 1");
  EXPECT_EQ(ConfigErrorText(ConfigError::kSoftCfgFile2), u"GetSoftCfgFromFile err 2");
  EXPECT_EQ(ConfigErrorText(ConfigError::kNone), u"");
}

}  // namespace
