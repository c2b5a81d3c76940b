// Configuration folders made by the tests: a temporary folder with a Base.dat and a Recovery.dat
// built from members the test chooses, and the configuration store pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "ConfigPackage.h"
#include "support/WholeFile.h"

class CfgTempFolder {
 public:
  CfgTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "unearth-cfg-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~CfgTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  CfgTempFolder(const CfgTempFolder&) = delete;
  CfgTempFolder& operator=(const CfgTempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void CfgWriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void CfgWriteText(const std::filesystem::path& path, const std::string& text) {
  CfgWriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

inline std::vector<uint8_t> CfgReadFile(const std::filesystem::path& path) {
  return SlurpFile<std::vector<uint8_t>>(path);
}

// The installation settings of a test installation.
inline std::string BaseDatText(const std::string& brand = "Unearth", const std::string& version = "Standard",
                               const std::string& language = "EN", const std::string& extra = {}) {
  std::string text = "[Setting]\n";
  if (!brand.empty()) text += "Brand=" + brand + "\n";
  if (!version.empty()) text += "Version=" + version + "\n";
  if (!language.empty()) text += "language=" + language + "\n";
  return text + extra;
}

// A text member as the application reads it (UTF-16LE, byte-order character, CR LF lines).
inline ZipMember TextMember(const std::string& name, const std::string& utf8) {
  return ZipMember{name, MakeConfigText(utf8)};
}

inline std::vector<ZipMember> MinimalMembers(const std::string& verCfg = "Default-Key:1\n",
                                             const std::string& lang = "OK:OK\n") {
  return {TextMember("Unearth/VerCfg.txt", verCfg), TextMember("Lang/EN.txt", lang)};
}

// Points the configuration store at a temporary installation and undoes it afterwards.
class ConfigFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigStore();
    SetConfigFolder(U16(folder_.Path().string()));
    SetBaseSettingRetryDelay(std::chrono::milliseconds(0));
  }
  void TearDown() override {
    ResetConfigStore();
    SetConfigFolder(u"");
    SetBaseSettingRetryDelay(std::chrono::milliseconds(1000));
    RestoreBuiltInPackageCheckValues();
  }

  void WriteBaseDat(const std::string& text) { CfgWriteText(folder_.Path() / "Base.dat", text); }

  // Writes Recovery.dat from the members and makes its check values the expected ones.
  BuiltPackage WritePackage(std::vector<ZipMember> members) {
    BuiltPackage package = ScramblePackage(BuildPlainPackage(std::move(members)));
    WriteStoredPackage(package.stored);
    ExpectPackage(package);
    return package;
  }
  void WriteStoredPackage(const std::vector<uint8_t>& stored) {
    CfgWriteFile(folder_.Path() / "Recovery.dat", stored);
  }
  void ExpectPackage(const BuiltPackage& package) {
    SetPackageCheckValues({package.size, U16(package.digest), package.scramble});
  }

  // Base.dat for Unearth/Standard/EN and a package of the given texts; then InitSoftCfg.
  bool InitWith(const std::string& verCfg, const std::string& lang, std::u16string& error,
                const std::string& version = "Standard") {
    WriteBaseDat(BaseDatText("Unearth", version));
    WritePackage(MinimalMembers(verCfg, lang));
    return InitSoftCfg(error);
  }

  CfgTempFolder folder_;
};
