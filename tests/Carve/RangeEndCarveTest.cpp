// A photo, a picture and a document whose rest is missing at the end of the device, or whose end
// lies past the end of the scanned range (`unearth-probe deep --out`, the range by --start and
// --count): cut by the device they are written with what the device holds of them and marked; cut
// only by the range they are read on past it and written whole, byte for byte, unmarked. Files made
// at test time: a JPEG and a PNG by ImageMagick, a DOCX from a hand-made tree by zip.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/ScratchFolder.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

namespace fs = std::filesystem;

namespace {

using EndBytes = std::string;

// One carved file of a run: its bytes as copied and whether the copy was marked as holding bytes
// that may not be the file's own (or not all of them).
struct EndCopy {
  EndBytes bytes;
  bool marked = false;
};

// The carved files of a `deep --out` run by their start sector.
std::map<uint64_t, EndCopy> DeepCarveCopies(const fs::path& image, const fs::path& out, const std::string& range) {
  const fs::path err = out.string() + ".err";
  int code = -1;
  const std::string listing = RunShellCommand("'" UNEARTH_PROBE "' deep " + ShellQuote(image.string()) + " " + range +
                                                  " --out " + ShellQuote(out.string()) + " 2>" + ShellQuote(err.string()),
                                              &code);
  EXPECT_EQ(code, 0) << listing;
  std::map<uint64_t, EndCopy> files;
  std::map<std::string, uint64_t> byName;
  if (!fs::exists(out)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    // EndCopy names end in "<hex start sector>.<extension>".
    const std::string stem = entry.path().stem().string();
    const size_t cut = stem.rfind("__");
    const uint64_t start = std::stoull(cut == std::string::npos ? stem : stem.substr(cut + 2), nullptr, 16);
    files[start].bytes = SlurpFile<EndBytes>(entry.path());
    byName[entry.path().filename().string()] = start;
  }
  std::istringstream lines(SlurpFile<EndBytes>(err));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("unearth-probe: marked: ", 0) != 0) continue;
    const auto it = byName.find(line.substr(line.rfind('/') + 1));
    if (it != byName.end()) files[it->second].marked = true;
  }
  return files;
}

class RangeEndCarveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"/usr/bin/convert", "zip"}) {
      int code = -1;
      RunShellCommand(std::string("command -v ") + tool + " >/dev/null", &code);
      if (code != 0) {
        problem_ = std::string(tool) + " is missing";
        return;
      }
    }
    dir_ = new ScratchFolder;
    const fs::path d = dir_->Path();
    const fs::path tree = d / "docx";
    fs::create_directories(tree / "_rels");
    fs::create_directories(tree / "word" / "_rels");
    std::ofstream(tree / "[Content_Types].xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types xmlns=\"http://schemas."
           "openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" ContentType=\"application/"
           "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" ContentType=\"application/"
           "xml\"/><Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-"
           "officedocument.wordprocessingml.document.main+xml\"/></Types>";
    std::ofstream(tree / "_rels" / ".rels")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships xmlns=\"http://schemas."
           "openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas."
           "openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/>"
           "</Relationships>";
    std::ofstream(tree / "word" / "_rels" / "document.xml.rels")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships xmlns=\"http://schemas."
           "openxmlformats.org/package/2006/relationships\"></Relationships>";
    // Words that do not repeat, so the document stays some 40 KB once deflated.
    std::string words;
    uint32_t seed = 12345;
    for (int i = 0; i < 9000; ++i) {
      for (int k = 0; k < 2 + static_cast<int>(seed % 7); ++k) {
        seed = seed * 1103515245u + 12345u;
        words += static_cast<char>('a' + (seed >> 16) % 26);
      }
      words += ' ';
    }
    std::ofstream(tree / "word" / "document.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"http://schemas."
           "openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>"
        << words << "</w:t></w:r></w:p></w:body></w:document>";
    int code = -1;
    const std::string log = RunShellCommand(
        "cd " + ShellQuote(d.string()) +
            " && /usr/bin/convert -seed 3 -size 400x300 plasma:fractal -quality 90 photo.jpg"
            " && /usr/bin/convert -seed 4 -size 120x90 plasma:fractal picture.png"
            " && (cd docx && zip -X -q -r ../letter.docx '[Content_Types].xml' _rels word) 2>&1",
        &code);
    if (code != 0) {
      problem_ = "the files could not be made: " + log;
      return;
    }
    for (const char* name : {"photo.jpg", "picture.png", "letter.docx"}) files_.emplace_back(name, SlurpFile<EndBytes>(d / name));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!problem_.empty()) GTEST_SKIP() << problem_;
  }

  static void WriteImage(const fs::path& path, const EndBytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static inline ScratchFolder* dir_ = nullptr;
  static inline std::string problem_;
  static inline std::vector<std::pair<std::string, EndBytes>> files_;  // name, bytes
};

constexpr uint64_t kFileStart = 2048;  // the sector each file begins at

// A device that ends (on a sector boundary) after the first 60 % of the file.
EndBytes ImageCutInside(const EndBytes& file) {
  EndBytes image(kFileStart * 512, '\0');
  image += file.substr(0, file.size() * 6 / 10);
  image.resize((image.size() + 511) / 512 * 512, '\0');
  return image;
}

// The file is listed, marked, and written with what the device holds from its start on.
void ExpectCutAndMarked(const std::map<uint64_t, EndCopy>& carved, const std::string& name, const EndBytes& image,
                        const EndBytes& file) {
  ASSERT_EQ(carved.count(kFileStart), 1u) << name << " is not listed";
  const EndCopy& copy = carved.at(kFileStart);
  EXPECT_TRUE(copy.marked) << name;
  EXPECT_EQ(copy.bytes.size(), image.size() - kFileStart * 512) << name;
  const size_t kept = file.size() * 6 / 10;
  EXPECT_EQ(copy.bytes.substr(0, kept), file.substr(0, kept)) << name;
}

std::string RangeEndingInside() { return "--start 0 --count " + std::to_string(kFileStart + 20); }

TEST_F(RangeEndCarveTest, FilesCutByTheDeviceAreWrittenAsFarAsItGoesAndMarked) {
  for (const auto& [name, bytes] : files_) {
    const EndBytes image = ImageCutInside(bytes);
    const fs::path path = dir_->Path() / ("cut-" + name + ".img");
    WriteImage(path, image);
    ExpectCutAndMarked(DeepCarveCopies(path, dir_->Path() / ("cut-" + name), ""), name, image, bytes);
  }
}

TEST_F(RangeEndCarveTest, FilesCutByTheScannedRangeAreReadOnPastItAndWrittenWhole) {
  for (const auto& [name, bytes] : files_) {
    // A device that goes on for 4 MiB after the file; the range ends 20 sectors into the file.
    EndBytes image(kFileStart * 512, '\0');
    image += bytes;
    image.resize((image.size() + 511) / 512 * 512 + (4 << 20), '\0');
    const fs::path path = dir_->Path() / ("range-" + name + ".img");
    WriteImage(path, image);
    const std::map<uint64_t, EndCopy> carved = DeepCarveCopies(path, dir_->Path() / ("range-" + name), RangeEndingInside());
    ASSERT_EQ(carved.count(kFileStart), 1u) << name << " is not listed";
    const EndCopy& file = carved.at(kFileStart);
    EXPECT_FALSE(file.marked) << name;
    EXPECT_TRUE(file.bytes == bytes) << name << ": " << file.bytes.size() << " bytes for " << bytes.size();
  }
}

// Read on past the range, the file then meets the device's end: what the device holds of it,
// marked. (The mark comes from the checker's word that the file broke off, carried to its record.)
TEST_F(RangeEndCarveTest, AFileReadOnPastTheRangeThatTheDeviceCutsIsMarked) {
  const auto& [name, bytes] = files_.front();
  const EndBytes image = ImageCutInside(bytes);
  const fs::path path = dir_->Path() / ("both-" + name + ".img");
  WriteImage(path, image);
  ExpectCutAndMarked(DeepCarveCopies(path, dir_->Path() / ("both-" + name), RangeEndingInside()), name, image, bytes);
}

}  // namespace
