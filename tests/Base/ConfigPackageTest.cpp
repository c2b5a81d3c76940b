// The configuration package that the build makes: Recovery.dat and Base.dat beside the
// executables, their check values, their contents, and the package tool's determinism.
#include <gtest/gtest.h>
#include <unzip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/Md5.h"
#include "Base/Paths.h"
#include "Base/SkinPictureList.h"
#include "Base/SkinPictures.h"
#include "Base/ZipMemory.h"
#include "ConfigFixture.h"

namespace {

// The two folders come from build macros: kBinaryDir holds the built Recovery.dat, Base.dat and
// generated PackageCheck.h, and kSourceDir holds the package/ inputs they are made from.
const std::filesystem::path kBinaryDir = UNEARTH_BINARY_DIR;
const std::filesystem::path kSourceDir = UNEARTH_SOURCE_DIR;
// Each edition has a banner picture in the package, and the same list is handed to the skin
// generator in this order.
const char* const kEditions[] = {"Standard", "DiskClone", "MovVideo", "MtsVideo"};

// Narrows each UTF-16 unit to one char, so it is only faithful for ASCII text such as the picture
// paths in kSkinPicturePaths.
std::string Ascii(std::u16string_view s) { return std::string(s.begin(), s.end()); }

// Unscrambles the built Recovery.dat in place with the current scramble value, giving plain zip
// bytes; the built-in check values must be in force, as BuiltPackageTest::SetUp arranges.
std::vector<uint8_t> PlainPackage() {
  std::vector<uint8_t> bytes = CfgReadFile(kBinaryDir / "Recovery.dat");
  const PackageCheckValues check = GetPackageCheckValues();
  UnscramblePackage(bytes.data(), static_cast<uint32_t>(bytes.size()), check.scramble);
  return bytes;
}

// Collects entry names through minizip; an unopenable file yields an empty set, and an entry whose
// info cannot be read is skipped rather than failing.
std::set<std::string> MemberNames(const std::filesystem::path& zipFile) {
  std::set<std::string> names;
  unzFile zip = unzOpen64(zipFile.c_str());
  if (zip == nullptr) return names;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    char name[512];
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) == UNZ_OK)
      names.insert(name);
  }
  unzClose(zip);
  return names;
}

// Byte-order reads for BMP (little-endian) and PNG (big-endian) headers; the byte shifted by 24 is
// widened to uint32_t first so a set top bit never lands in int's sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Every test starts from an empty store with the compiled-in check values, so the build's own
// Recovery.dat is what passes; TearDown drops any folder override a test set.
class BuiltPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigStore();
    RestoreBuiltInPackageCheckValues();
  }
  void TearDown() override {
    ResetConfigStore();
    SetConfigFolder(u"");
  }
};

TEST_F(BuiltPackageTest, LiesBesideTheExecutablesWithTheBuiltInCheckValues) {
  // With no override, the application folder is the build folder with a trailing slash, which is
  // where the package must lie.
  EXPECT_EQ(GetAppFolder(), U16(kBinaryDir.string()) + u"/");
  ASSERT_TRUE(std::filesystem::exists(kBinaryDir / "Base.dat"));
  EXPECT_EQ(CfgReadFile(kBinaryDir / "Base.dat"), CfgReadFile(kSourceDir / "package/Base.dat"));
  const std::vector<uint8_t> stored = CfgReadFile(kBinaryDir / "Recovery.dat");
  const PackageCheckValues check = GetPackageCheckValues();
  EXPECT_EQ(stored.size(), check.size);
  // An even stored size agrees with BuildPlainPackage always giving even lengths, as the last test
  // checks.
  EXPECT_EQ(stored.size() % 2, 0u);
  CMd5 md5;
  // The digest is taken over the stored, scrambled bytes, not the plain zip, and the scramble
  // value must be nonzero.
  EXPECT_EQ(U16(md5.Digest(stored.data(), static_cast<uint32_t>(stored.size()))), check.digest);
  EXPECT_NE(check.scramble, 0);
}

TEST_F(BuiltPackageTest, HoldsTheEditionConfigurationLanguageBannersAndEveryPicture) {
  CfgTempFolder temp;
  const std::vector<uint8_t> plain = PlainPackage();
  CfgWriteFile(temp.Path() / "plain.zip", plain);
  const std::set<std::string> names = MemberNames(temp.Path() / "plain.zip");
  // Set equality means the package holds exactly these members, with nothing extra or missing.
  std::set<std::string> expected = {"Unearth/VerCfg.txt", "Lang/EN.txt"};
  for (const char* edition : kEditions) expected.insert("Unearth/Banner/" + std::string(edition) + ".bmp");
  for (const auto path : kSkinPicturePaths) expected.insert("Unearth/" + Ascii(path));
  EXPECT_EQ(names, expected);

  // Every picture is a well-formed 24-bit BMP or RGBA PNG.
  for (const auto& name : names) {
    // Lang/EN.txt fails the prefix test and VerCfg.txt is named, so only pictures reach the checks
    // below.
    if (name.rfind("Unearth/", 0) != 0 || name == "Unearth/VerCfg.txt") continue;
    SCOPED_TRACE(name);
    void* block = nullptr;
    uint32_t size = 0;
    // The extracted block is owned by the test and released with FreeMem at the end of each pass.
    ASSERT_TRUE(ExtractZipEntryToMemory(plain.data(), static_cast<uint32_t>(plain.size()), U16(name), block, size));
    const auto* p = static_cast<const uint8_t*>(block);
    if (name.ends_with(".bmp")) {
      ASSERT_GE(size, 54u);
      EXPECT_EQ(p[0], 'B');
      EXPECT_EQ(p[1], 'M');
      // BMP header fields: file size at offset 2, width and height at 18 and 22, bits per pixel at
      // 28.
      EXPECT_EQ(Le32(p + 2), size);
      const uint32_t w = Le32(p + 18), h = Le32(p + 22);
      EXPECT_EQ(p[28], 24);
      // Rows are padded to four bytes: width 10 gives 30 bytes, (30+3)&~3 = 32, so height 5 needs
      // 54+160 = 214 bytes.
      EXPECT_EQ(size, 54 + ((w * 3 + 3) & ~3u) * h);
    } else {
      // 33 bytes covers the 8-byte signature plus the IHDR chunk (4 length, 4 type, 13 data, 4
      // CRC); the width sits at offset 16.
      ASSERT_GE(size, 33u);
      EXPECT_EQ(std::memcmp(p, "\x89PNG\r\n\x1A\n", 8), 0);
      EXPECT_EQ(std::memcmp(p + 12, "IHDR", 4), 0);
      EXPECT_GT(Be32(p + 16), 0u);
      EXPECT_EQ(p[24], 8);  // bit depth
      EXPECT_EQ(p[25], 6);  // RGBA
    }
    FreeMem(block);
  }
}

TEST_F(BuiltPackageTest, TheShippedInstallationStarts) {
  std::u16string error;
  // InitSoftCfg reads Base.dat and Recovery.dat from the build folder here, and reports failures
  // through error.
  ASSERT_TRUE(InitSoftCfg(error)) << Utf16ToUtf8(error);
  EXPECT_EQ(GetBaseCfg(u"Brand"), u"Unearth");
  EXPECT_EQ(GetBaseCfg(u"Version"), u"Standard");
  EXPECT_EQ(GetSoftCfg(u"LocalName"), u"Unearth");
  EXPECT_EQ(GetSoftCfgKeyNumber(), 1);
  EXPECT_EQ(GetLangText(u"OK"), u"OK");
  EXPECT_NE(GetSkinPicture(u"Banner/Standard.bmp"), nullptr);
  EXPECT_NE(GetSkinPicture(u"Dlg/MainDlg.bmp"), nullptr);
  EXPECT_EQ(GetProductCaption(), u"UE-STANDARD-0");
  for (const char16_t* key : {u"Company", u"LocalName", u"SaveDir", u"SingleRunStr"})
    EXPECT_FALSE(GetSoftCfgPathPart(key).empty()) << Utf16ToUtf8(key);
}

// One Recovery.dat serves every edition; only Version in Base.dat changes, and the key number,
// MOV/MTS recovery flags and banner must follow it.
TEST_F(BuiltPackageTest, EveryEditionOfThePackageStarts) {
  struct Edition {
    const char* name;
    int key;
    uint32_t mov, mts;
    bool mp4;  // rebuilt videos take "mp4" when the product name holds "MP4" after its start
  };
  const Edition editions[] = {{"Standard", 1, 0, 0, false},
                              {"DiskClone", 96, 0, 0, false},
                              {"MovVideo", 14, 1, 0, true},
                              {"MtsVideo", 15, 0, 1, false}};
  CfgTempFolder temp;
  // The copy matches the built-in check values restored by SetUp, so only Base.dat varies between
  // passes.
  std::filesystem::copy_file(kBinaryDir / "Recovery.dat", temp.Path() / "Recovery.dat");
  SetConfigFolder(U16(temp.Path().string()));
  for (const auto& e : editions) {
    SCOPED_TRACE(e.name);
    // Each edition starts from an empty store before its own Base.dat is written and read.
    ResetConfigStore();
    CfgWriteText(temp.Path() / "Base.dat",
                 BaseDatText("Unearth", e.name, "EN",
                             "Owner=UE\nDetail=0\nNoPickFile=0\nNoNtfsMateFile=0\nNoFixRecycle=0\nNoParseLsn=0\n"
                             "DelFileTag=!\n"));
    std::u16string error;
    ASSERT_TRUE(InitSoftCfg(error)) << Utf16ToUtf8(error);
    EXPECT_EQ(GetSoftCfgKeyNumber(), e.key);
    EXPECT_EQ(MovFragRecoveryEnabled.load(), e.mov);
    EXPECT_EQ(MtsFragRecoveryEnabled.load(), e.mts);
    EXPECT_NE(GetSkinPicture(U16("Banner/" + std::string(e.name) + ".bmp")), nullptr);
    const std::u16string localName = GetSoftCfg(u"LocalName");
    ASSERT_FALSE(localName.empty());
    // Searching from index 1 ignores an "MP4" at the very start of the name, matching the rule in
    // the mp4 field.
    EXPECT_EQ(localName.find(u"MP4", 1) != std::u16string::npos, e.mp4);
  }
}

// Returns std::system's raw status, which is only compared with 0.
int RunCommand(const std::string& command) { return std::system(command.c_str()); }

// Single quotes keep each path one shell argument.
std::string Quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Two independent runs of the skin generator and the package tool give the bytes that the build
// made, so clean builds give byte-identical packages.
TEST(ConfigPackageTool, BuildsTheSamePackageEveryTime) {
  CfgTempFolder temp;
  std::vector<std::vector<uint8_t>> packages;
  std::vector<std::vector<uint8_t>> headers;
  std::string langArgs;
  for (const auto& entry : std::filesystem::directory_iterator(kSourceDir / "package/Lang"))
    if (entry.path().extension() == ".txt")
      langArgs += " --text Lang/" + entry.path().filename().string() + "=" + Quoted(entry.path());
  for (int run = 0; run < 2; ++run) {
    const std::filesystem::path dir = temp.Path() / ("run" + std::to_string(run));
    std::filesystem::create_directories(dir);
    // The skin generator fills dir/skin, whose Unearth subtree the package tool then takes with
    // --tree.
    std::string skin = std::string(UNEARTH_SKINGEN) + " " + Quoted(dir / "skin") + " Unearth";
    for (const char* edition : kEditions) skin += std::string(" ") + edition;
    ASSERT_EQ(RunCommand(skin), 0);
    const std::string pack = std::string(UNEARTH_MKPACKAGE) + " --out " + Quoted(dir / "Recovery.dat") +
                             " --header " + Quoted(dir / "PackageCheck.h") + " --text Unearth/VerCfg.txt=" +
                             Quoted(kSourceDir / "package/VerCfg.txt") + langArgs + " --tree Unearth=" +
                             Quoted(dir / "skin/Unearth");
    ASSERT_EQ(RunCommand(pack), 0);
    packages.push_back(CfgReadFile(dir / "Recovery.dat"));
    headers.push_back(CfgReadFile(dir / "PackageCheck.h"));
  }
  // The two runs must agree with each other and with the outputs the build placed in kBinaryDir.
  EXPECT_EQ(packages[0], packages[1]);
  EXPECT_EQ(headers[0], headers[1]);
  EXPECT_EQ(packages[0], CfgReadFile(kBinaryDir / "Recovery.dat"));
  EXPECT_EQ(headers[0], CfgReadFile(kBinaryDir / "generated/Generated/PackageCheck.h"));
  // Bad input is refused with a failing exit status, and nothing is written.
  EXPECT_NE(RunCommand(std::string(UNEARTH_MKPACKAGE) + " --out " + Quoted(temp.Path() / "x.dat") + " --header " +
                Quoted(temp.Path() / "x.h") + " --text Lang/EN.txt=" + Quoted(temp.Path() / "missing.txt") +
                " 2>/dev/null"),
            0);
  EXPECT_FALSE(std::filesystem::exists(temp.Path() / "x.dat"));
}

// The package tool's text form: UTF-16LE, byte-order character, CR LF line ends.
TEST(ConfigPackageTool, ConfigTextsAreUtf16WithCrLf) {
  // A lone LF and an existing CR LF both become one CR LF; U+00FC (C3 BC) becomes FC 00, and
  // U+1F600 becomes the surrogates D83D DE00, stored little-endian.
  const std::vector<uint8_t> text = MakeConfigText("a\nb\r\n\xC3\xBC\xF0\x9F\x98\x80");
  const std::vector<uint8_t> expected = {0xFF, 0xFE, 'a', 0, '\r', 0, '\n', 0, 'b', 0, '\r', 0, '\n', 0,
                                         0xFC, 0,    0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(text, expected);
  // A truncated two-byte sequence and a byte that never occurs in UTF-8 are both refused.
  EXPECT_THROW(MakeConfigText("\xC3"), std::runtime_error);
  EXPECT_THROW(MakeConfigText("\xFF"), std::runtime_error);
  // Member names of odd and even length both give even-sized packages, so the builder pads as
  // needed.
  EXPECT_EQ(BuildPlainPackage({TextMember("a", "x")}).size() % 2, 0u);
  EXPECT_EQ(BuildPlainPackage({TextMember("ab", "x")}).size() % 2, 0u);
}

}  // namespace
