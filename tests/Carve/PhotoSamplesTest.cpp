// Real photos (the Debian sample packages, files made by ImageMagick, exiftool and tifffile) laid
// out at sector boundaries of a zero-filled image and carved by `unearth-probe carve`: every file
// comes out with its exact size, its type, and the name its EXIF texts give, as exiftool reads them;
// the deep scan's copies of them are byte for byte the files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ProbeListing.h"
#include "support/Shell.h"
#include "support/SparseImage.h"

#ifdef UNEARTH_PROBE

namespace {

struct PlacedSample {
  std::string path;
  uint64_t sector = 0;
  uint64_t size = 0;
  uint32_t type = 0;
};

struct ProbeHit {
  uint32_t result = 0;
  uint64_t size = 0;
  uint32_t type = 0;
  std::string name;
};

std::map<uint64_t, ProbeHit> CarveWithProbe(const std::string& image) {
  std::string output;
  EXPECT_TRUE(RunProbe(UNEARTH_PROBE, "carve " + ShellQuote(image), output)) << output;
  std::map<uint64_t, ProbeHit> hits;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
    if (f.size() != 9) continue;
    hits[std::stoull(f[0])] = {static_cast<uint32_t>(std::stoul(f[1])), std::stoull(f[2]),
                               static_cast<uint32_t>(std::stoul(f[3])), f[8]};
  }
  return hits;
}

// The carved name from exiftool's reading: make, model (in a JPEG the Software text when there is
// no model), the date's first ten characters with ':' made legal (the original date, else the
// modification date, else in a JPEG the digitizing date).
std::string NameFromExiftool(const std::string& path, uint64_t sector, const std::string& extension, bool jpeg) {
  const std::string out = RunShellCommand("exiftool -s3 -f -Make -Model -Software -DateTimeOriginal -ModifyDate "
                                          "-CreateDate " + ShellQuote(path));
  std::vector<std::string> v;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) v.push_back(line == "-" ? "" : line);
  v.resize(6);
  std::string make = v[0], model = v[1].empty() && jpeg ? v[2] : v[1];
  std::string date = !v[3].empty() ? v[3] : !v[4].empty() ? v[4] : jpeg ? v[5] : "";
  date = date.substr(0, 10);
  for (char& c : date) c = c == ':' ? '_' : c;
  if (make.empty()) make = model;
  std::string name;
  for (const std::string& part : {make, model, date}) {
    if (!part.empty()) name += part + "__";
  }
  std::ostringstream hex;
  hex << std::hex << sector;
  return name + hex.str() + "." + extension;
}

std::set<std::string> Sha256Lines(const std::string& command) {
  std::set<std::string> sums;
  std::istringstream lines(RunShellCommand(command));
  for (std::string line; std::getline(lines, line);) {
    if (line.size() >= 64) sums.insert(line.substr(0, 64));
  }
  return sums;
}

class PhotoSamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/unearth-photos-XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool Have(const std::string& tool) { return RunShellLine("command -v " + tool + " >/dev/null && echo y") == "y"; }
  // Places the file after the last one with a gap of `gap` sectors.
  void Place(const std::string& path, uint32_t type, uint64_t gap = 9) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;
    PlacedSample p{path, next_ + gap, static_cast<uint64_t>(st.st_size), type};
    next_ = p.sector + (p.size + 511) / 512;
    placed_.push_back(p);
  }
  std::string Made(const std::string& name) { return (dir_ / name).string(); }
  // The deep scan of the image copies every placed file of a carved type byte for byte.
  void ExpectDeepScanCopies(const std::string& image) {
    const std::string out = Made("deep-out");
    std::string output;
    ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "deep " + ShellQuote(image) + " --out " + ShellQuote(out), output)) << output;
    const std::set<std::string> copied = Sha256Lines("find " + ShellQuote(out) + " -type f -exec sha256sum {} +");
    for (const PlacedSample& p : placed_) {
      if (p.type == 51) continue;  // kept apart: not carved
      const std::set<std::string> want = Sha256Lines("sha256sum " + ShellQuote(p.path));
      ASSERT_EQ(want.size(), 1u);
      EXPECT_TRUE(copied.count(*want.begin())) << p.path << " is not among the deep scan's copies";
    }
  }

  std::filesystem::path dir_;
  std::vector<PlacedSample> placed_;
  uint64_t next_ = 0;
};

TEST_F(PhotoSamplesTest, JpegsComeOutWholeAndNamedByTheirExif) {
  const std::string d = dir_.string();
  if (Have("convert") && Have("exiftool")) {
    // exiftool writes its XMP block as a second APP1 after the EXIF one; a progressive JPEG has
    // many scans; an edited photo without a model is named by its Software.
    int rc = -1;
    RunShellCommand("cd " + ShellQuote(d) + " && convert -size 640x480 plasma:fractal -quality 90 a.jpg && "
                    "convert a.jpg -interlace Plane b.jpg && cp a.jpg c.jpg && "
                    "exiftool -q -overwrite_original -Make=Canon '-Model=Canon EOS 5D' "
                    "'-DateTimeOriginal=2021:02:03 04:05:06' -XMP-dc:Creator=Ann a.jpg b.jpg && "
                    "exiftool -q -overwrite_original -Make=NoModel -Software=Editor c.jpg",
                    &rc);
    ASSERT_EQ(rc, 0);
    for (const char* f : {"a.jpg", "b.jpg", "c.jpg"}) Place(Made(f), 46);
  }
  for (const char* folder : {"/usr/share/forensics-samples/original-files/pic1",
                             "/usr/share/forensics-samples/original-files/pic2"}) {
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      const std::string ext = e.path().extension().string();
      if (ext == ".jpg" || ext == ".JPG") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) Place(f, 46);
  }
  Place("/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/jpg.jpg", 46);
  if (placed_.size() < 3) GTEST_SKIP() << "no sample photos (forensics-samples-files) and no convert/exiftool";
  // The layout crosses chunk edges; the last file ends 3 sectors before the image's end.
  SparseImage image(next_ + 3);
  for (const PlacedSample& p : placed_) image.WriteFileAt(p.sector, p.path);

  const std::map<uint64_t, ProbeHit> hits = CarveWithProbe(image.PathUtf8());
  const bool exiftool = Have("exiftool");
  for (const PlacedSample& p : placed_) {
    auto it = hits.find(p.sector);
    ASSERT_NE(it, hits.end()) << p.path;
    EXPECT_EQ(it->second.result, 5u) << p.path;
    EXPECT_EQ(it->second.size, p.size) << p.path;
    EXPECT_EQ(it->second.type, p.type) << p.path;
    if (exiftool) {
      EXPECT_EQ(it->second.name, NameFromExiftool(p.path, p.sector, "jpg", true)) << p.path;
    }
  }
  ExpectDeepScanCopies(image.PathUtf8());
}

TEST_F(PhotoSamplesTest, TiffAndRawSizedByTheirDirectoriesAndTypedByTheirMake) {
  const std::string d = dir_.string();
  if (RunShellLine("/usr/bin/python3 -c 'import numpy, tifffile' 2>/dev/null && echo y") != "y") {
    GTEST_SKIP() << "python3-tifffile and python3-numpy missing";
  }
  int rc = -1;
  RunShellCommand("cd " + ShellQuote(d) + " && /usr/bin/python3 -c '\n"
                  "import numpy as np, tifffile\n"
                  "img = (np.arange(1600 * 1200, dtype=np.uint32) % 65521).astype(np.uint16).reshape(1200, 1600)\n"
                  "tifffile.imwrite(\"canon.tif\", img, rowsperstrip=64, extratags=[(271, \"s\", 0, \"Canon\", True), "
                  "(272, \"s\", 0, \"Canon EOS 5D\", True), (306, \"s\", 0, \"2021:03:04 05:06:07\", True)])\n"
                  "tifffile.imwrite(\"nikon.tif\", img, byteorder=\">\", rowsperstrip=64, "
                  "extratags=[(271, \"s\", 0, \"NIKON CORPORATION\", True)])\n"
                  "with tifffile.TiffWriter(\"sub.tif\") as w:\n"
                  "    w.write(img, subifds=1, rowsperstrip=64, extratags=[(271, \"s\", 0, \"PENTAX\", True)])\n"
                  "    w.write(img[::2, ::2], rowsperstrip=64)\n"
                  "tifffile.imwrite(\"nomake.tif\", img, rowsperstrip=64)\n"
                  "tifffile.imwrite(\"small.tif\", img[:100, :100], extratags=[(271, \"s\", 0, \"Canon\", True)])\n'",
                  &rc);
  ASSERT_EQ(rc, 0);
  Place(Made("canon.tif"), 49, 16384 - 50);  // across the first chunk's end
  Place(Made("nikon.tif"), 92);
  Place(Made("sub.tif"), 98);
  Place(Made("nomake.tif"), 50);
  Place(Made("small.tif"), 51);
  Place("/usr/share/doc/afl++-doc/afl/testcases/images/tiff/not_kitty.tiff", 51);
  // Each TIFF is sized once the 56 MiB from its start are read.
  SparseImage image(next_ + 0x3800000 / 512);
  for (const PlacedSample& p : placed_) image.WriteFileAt(p.sector, p.path);

  const std::map<uint64_t, ProbeHit> hits = CarveWithProbe(image.PathUtf8());
  const bool exiftool = RunShellLine("command -v exiftool >/dev/null && echo y") == "y";
  for (const PlacedSample& p : placed_) {
    auto it = hits.find(p.sector);
    ASSERT_NE(it, hits.end()) << p.path;
    EXPECT_EQ(it->second.type, p.type) << p.path;
    if (p.type == 51) {
      EXPECT_EQ(it->second.result, 6u) << p.path << ": under 2 MiB is not carved";
      continue;
    }
    EXPECT_EQ(it->second.result, 5u) << p.path;
    EXPECT_EQ(it->second.size, p.size) << p.path;
    if (exiftool) {
      const std::string ext = p.type == 49 ? "cr2" : p.type == 92 ? "nef" : p.type == 98 ? "pef" : "raw";
      EXPECT_EQ(it->second.name, NameFromExiftool(p.path, p.sector, ext, false)) << p.path;
    }
  }
  ExpectDeepScanCopies(image.PathUtf8());
}

}  // namespace

#endif  // UNEARTH_PROBE
