// Whether a start inside a carved archive or movie is the file's own: the checks the hit table
// asks, on archives made by zip and movies made by ffmpeg, laid into image files and read back
// through the device, whole and with a photo over or between their parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Base/TextConvert.h"
#include "Carve/Formats/FileCheckers.h"
#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/FileEndDriver.h"
#include "Carve/Scan/ScanHit.h"
#include "Carve/Scan/ScanTypes.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"
#include "support/CrashTestFiles.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const fs::path& path) { return SlurpFile<Bytes>(path); }

void WriteAll(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

size_t Find(const Bytes& hay, const Bytes& needle, size_t prefix = 64) {
  const auto at = std::search(hay.begin(), hay.end(), needle.begin(), needle.begin() + std::min(prefix, needle.size()));
  return at == hay.end() ? std::string::npos : static_cast<size_t>(at - hay.begin());
}

Bytes Padded(Bytes bytes) {
  bytes.resize((bytes.size() + 511) / 512 * 512, 0);
  return bytes;
}

const char* Name(InnerStart s) {
  return s == InnerStart::kOwn ? "own" : s == InnerStart::kForeign ? "foreign" : "foreign, cut";
}

// One question: a file of `type` sized by its own checker from sector `outer` of the image, and a
// photo's start at sector `inner`.
struct Row {
  std::string name;
  Bytes image;
  uint32_t type = 0;
  uint64_t outer = 0;
  uint64_t inner = 0;
  InnerStart expected = InnerStart::kForeign;
};

class ArchiveVideoInnerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTypeNames();
    RegisterFileCheckers();
  }

  // Runs a script in the test's folder; false when it fails (a tool is missing).
  bool Make(const std::string& script) {
    int code = -1;
    RunShellCommand("cd '" + dir_.Path().string() + "' && (" + script + ") >/dev/null 2>&1", &code);
    return code == 0;
  }
  Bytes File(const std::string& name) const { return ReadAll(dir_.Path() / name); }

  // The size the type's checker gives the file at `sector` of the image (0 when it fails to size
  // it), as the scan sizes it from its block.
  static uint64_t CheckerSize(const Bytes& image, uint64_t sector, uint32_t type) {
    Bytes block(kChunkBytes, 0);
    std::copy(image.begin() + static_cast<std::ptrdiff_t>(sector * 512),
              image.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(image.size(), sector * 512 + kChunkBytes)),
              block.begin());
    CarveItem item;
    item.type = type;
    item.start = sector;
    const uint32_t result = ParseFileByType(block.data(), kChunkBytes, item, sector);
    ScanHit hit;  // the document information a checker attached goes with it
    hit.type = static_cast<uint8_t>(item.type);
    hit.extra = item.extra;
    FreeScanHitExtra(hit);
    return result == kCarveSizeKnown ? item.size : 0;
  }

  // Every row as its own image file (kept until the test ends), asked through the registered check.
  void Ask(const std::vector<Row>& rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      const uint64_t size = CheckerSize(row.image, row.outer, row.type);
      ASSERT_GT(size, 0u) << row.name;
      ASSERT_GT(row.inner, row.outer) << row.name;
      ASSERT_LT((row.inner - row.outer) * 512, size) << row.name << ": the start lies outside the sized file";
      const fs::path path = dir_.Path() / ("row" + std::to_string(i) + ".img");
      WriteAll(path, row.image);
      OwnedDiskHandle device;
      ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(path.string()), device.Get())) << row.name;
      const CarvedInnerStartCheck check = CarvedInnerStartCheckOf(row.type);
      ASSERT_NE(check, nullptr) << row.name;
      ScanHit inner;
      inner.type = kTypeJpeg;
      inner.subCode = kCarveSizeKnown;
      inner.start = row.inner;
      const InnerStart got = check(device.Get(), row.outer, size, inner);
      EXPECT_EQ(got, row.expected) << row.name << ": " << Name(got) << ", wanted " << Name(row.expected);
      // Asked again, the answer comes from what the check kept, and is the same.
      EXPECT_EQ(check(device.Get(), row.outer, size, inner), got) << row.name;
    }
  }

  // Rounds of the row's image with bytes of the outer file changed (fixed seed): every check
  // answers, whatever it meets, for starts all over the file.
  void Fuzz(const Row& row, uint32_t rounds) {
    const uint64_t size = CheckerSize(row.image, row.outer, row.type);
    ASSERT_GT(size, 0u) << row.name;
    const CarvedInnerStartCheck check = CarvedInnerStartCheckOf(row.type);
    ASSERT_NE(check, nullptr);
    std::mt19937 random(97);
    for (uint32_t round = 0; round < rounds; ++round) {
      // A file of its own each round: the checks keep what they read of a file by its identity.
      const fs::path path = dir_.Path() / ("fuzz" + std::to_string(fuzzFiles_++) + ".img");
      Bytes image = row.image;
      const uint32_t changes = 1 + random() % 16;
      for (uint32_t i = 0; i < changes; ++i) {
        const uint64_t at = row.outer * 512 + random() % size;
        // Mostly small values, where sizes and counts turn into their edge cases.
        image[at] = random() % 2 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(random() % 2 ? 0 : 0xFF);
      }
      WriteAll(path, image);
      OwnedDiskHandle device;
      ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(path.string()), device.Get()));
      ScanHit inner;
      inner.type = kTypeJpeg;
      inner.start = row.outer + 1 + random() % ((size - 1) / 512 + 1);
      const InnerStart got = check(device.Get(), row.outer, size, inner);
      EXPECT_TRUE(got == InnerStart::kOwn || got == InnerStart::kForeign || got == InnerStart::kForeignCut);
    }
  }

  // An image with the files laid from the given sectors, over what lay there.
  static Bytes Image(std::initializer_list<std::pair<uint64_t, const Bytes*>> files) {
    Bytes image;
    for (const auto& [sector, bytes] : files) {
      const size_t end = sector * 512 + bytes->size();
      if (image.size() < end + 8192) image.resize(end + 8192, 0);
      std::copy(bytes->begin(), bytes->end(), image.begin() + static_cast<std::ptrdiff_t>(sector * 512));
    }
    return image;
  }

  TempFolder dir_{"unearth-inner-start"};
  uint32_t fuzzFiles_ = 0;
};

constexpr uint64_t kAt = 64;  // the outer file's sector in every image

TEST_F(ArchiveVideoInnerStart, StartupRegistersTheChecksOfEveryArchiveAndMovieType) {
  for (uint32_t type : {kTypeZip, kTypeDocx, kTypeXlsx, kTypePptx, kTypeCdr, kTypeMov, kTypeMp4, kType3gp, kTypeM4a,
                        kTypeM4v})
    EXPECT_NE(CarvedInnerStartCheckOf(type), nullptr) << type;
}

// A photo stored in an archive on a 4 KiB boundary (as zipalign lays out an APK's images), with the
// archive's sizes after the data or in zip64 fields: its own. Another photo written over that one,
// a start in the archive's comment, in a document whose member a photo was written over, and in a document whose first fragment is
// followed by a photo and then its rest: foreign. A start inside a whole document's deflated
// member: its own (its CRC holds).
TEST_F(ArchiveVideoInnerStart, ArchivesOwnOnlyStartsInsideMembersThatTheirDirectoryVouchesFor) {
  if (!Make("/usr/bin/convert -seed 3 -size 160x120 plasma:fractal -quality 85 photo.jpg && "
            "/usr/bin/convert -seed 8 -size 80x60 plasma:fractal -quality 85 small.jpg && command -v zip"))
    GTEST_SKIP() << "ImageMagick or zip is missing";
  const Bytes photo = File("photo.jpg");
  const Bytes small = File("small.jpg");
  ASSERT_LT(small.size(), photo.size());
  // The photo's data on a 4 KiB boundary: the member before it is padded to put it there.
  const auto aligned = [&](const std::string& name, const std::string& zipArgs) {
    size_t pad = 100;
    for (int round = 0; round < 2; ++round) {
      const std::string script = "head -c " + std::to_string(pad) + " /dev/zero > pad.bin && rm -f " + name +
                                 " && " + zipArgs;
      if (!Make(script)) return Bytes{};
      const Bytes zip = File(name);
      const size_t at = Find(zip, photo);
      if (at == std::string::npos) return Bytes{};
      if (at % 4096 == 0) return zip;
      pad += 4096 - at % 4096;
    }
    return Bytes{};
  };
  const Bytes apk = aligned("apk.zip", "zip -q -X -0 apk.zip pad.bin photo.jpg");
  const Bytes wide = aligned("wide.zip", "zip -q -X -0 -fz wide.zip pad.bin photo.jpg");
  const Bytes piped = aligned("piped.zip", "zip -q -X -0 - pad.bin photo.jpg | cat > piped.zip");
  const Bytes piped64 = aligned("piped64.zip", "zip -q -X -0 -fz - pad.bin photo.jpg | cat > piped64.zip");
  const Bytes noted = aligned("noted.zip", "head -c 1500 /dev/zero | tr '\\0' c | "
                                          "zip -q -X -0 -z noted.zip pad.bin photo.jpg");
  for (const Bytes* zip : {&apk, &wide, &piped, &piped64, &noted}) ASSERT_FALSE(zip->empty());

  // A document of a few hundred sectors: a hand-made OOXML tree whose text does not pack small.
  const fs::path root = dir_.Path() / "doc";
  fs::create_directories(root / "_rels");
  fs::create_directories(root / "word" / "_rels");
  fs::create_directories(root / "docProps");
  std::string text;
  uint32_t seed = 12345;
  while (text.size() < 160000) {
    seed = seed * 1103515245 + 12345;
    text += std::to_string(seed >> 8) + (seed % 7 == 0 ? ". " : " ");
  }
  const auto put = [&](const fs::path& path, const std::string& content) { std::ofstream(path) << content; };
  put(root / "[Content_Types].xml",
      "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
  put(root / "_rels" / ".rels",
      "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"word/document.xml\"/></Relationships>");
  put(root / "word" / "document.xml",
      "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body><w:p><w:r><w:t>" + text + "</w:t></w:r></w:p></w:body></w:document>");
  put(root / "word" / "_rels" / "document.xml.rels",
      "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>");
  put(root / "docProps" / "core.xml", "<?xml version=\"1.0\"?><cp:coreProperties/>");
  // Written to a pipe, zip puts each member's sizes after its data (as some office suites do): the
  // walk of a fragmented one searches on for the next record and takes in what lies between.
  ASSERT_TRUE(Make("cd doc && zip -q -X -r ../doc.docx '[Content_Types].xml' _rels docProps word && "
                   "zip -q -X -r - '[Content_Types].xml' _rels docProps word | cat > ../piped.docx"));
  const Bytes docx = File("doc.docx");
  const Bytes pipedDocx = File("piped.docx");
  ASSERT_GT(docx.size(), 40u * 512);
  const uint64_t middle = docx.size() / 512 / 2;  // a sector of word/document.xml's deflated data
  const Bytes paddedPhoto = Padded(photo);
  Bytes head(pipedDocx.begin(), pipedDocx.begin() + static_cast<std::ptrdiff_t>(middle * 512));
  Bytes rest(pipedDocx.begin() + static_cast<std::ptrdiff_t>(middle * 512), pipedDocx.end());

  const auto in = [](const Bytes& zip) { return kAt + Find(zip, Bytes{0xFF, 0xD8, 0xFF}, 3) / 512; };
  std::vector<Row> rows = {
      {"stored photo on 4 KiB", Image({{kAt, &apk}}), kTypeZip, kAt, in(apk), InnerStart::kOwn},
      {"stored photo, zip64 sizes", Image({{kAt, &wide}}), kTypeZip, kAt, in(wide), InnerStart::kOwn},
      {"stored photo, sizes after the data", Image({{kAt, &piped}}), kTypeZip, kAt, in(piped), InnerStart::kOwn},
      {"stored photo, zip64 sizes after the data", Image({{kAt, &piped64}}), kTypeZip, kAt, in(piped64),
       InnerStart::kOwn},
      {"another photo over the stored one", Image({{kAt, &apk}, {in(apk), &small}}), kTypeZip, kAt, in(apk),
       InnerStart::kForeign},
      {"the archive's comment", Image({{kAt, &noted}}), kTypeZip, kAt, kAt + (noted.size() - 1) / 512,
       InnerStart::kForeign},
      {"inside a whole document's member", Image({{kAt, &docx}}), kTypeDocx, kAt, kAt + middle, InnerStart::kOwn},
      {"inside a whole document's member, sizes after the data", Image({{kAt, &pipedDocx}}), kTypeDocx, kAt,
       kAt + middle, InnerStart::kOwn},
      {"a photo over a document's member", Image({{kAt, &docx}, {kAt + middle, &photo}}), kTypeDocx, kAt,
       kAt + middle, InnerStart::kForeign},
      {"a document fragmented around a photo",
       Image({{kAt, &head}, {kAt + middle, &paddedPhoto}, {kAt + middle + paddedPhoto.size() / 512, &rest}}),
       kTypeDocx, kAt, kAt + middle, InnerStart::kForeign},
  };
  ASSERT_EQ((in(apk) - kAt) % 8, 0u);
  Ask(rows);

  // What a check keeps of an archive holds for that file as it was: the same image file written
  // again with a photo over the member (same place, same ends, a later time) is read again.
  {
    const fs::path path = dir_.Path() / "again.img";
    const Row& whole = rows[6];
    const uint64_t size = CheckerSize(whole.image, kAt, kTypeDocx);
    ScanHit inner;
    inner.type = kTypeJpeg;
    inner.start = whole.inner;
    const auto ask = [&](const Bytes& image, int seconds) {
      WriteAll(path, image);
      fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
      OwnedDiskHandle device;
      EXPECT_TRUE(OpenImageFile(Utf8ToUtf16(path.string()), device.Get()));
      return CarvedInnerStartCheckOf(kTypeDocx)(device.Get(), kAt, size, inner);
    };
    EXPECT_EQ(ask(whole.image, 0), InnerStart::kOwn);
    EXPECT_EQ(ask(rows[8].image, 10), InnerStart::kForeign);
  }
  Fuzz(rows[1], 150);
  Fuzz(rows[3], 150);
  Fuzz(rows[6], 150);
}

// An MJPEG frame on a sector start and an MP4's cover art: the movie's own. A start one sector into
// that frame, a photo between two fragments of a movie's media data, a photo written over an MP4's
// media data or over its moov: foreign. A second movie
// whose ftyp the first one's walk took in: the first one's bytes end there.
TEST_F(ArchiveVideoInnerStart, MoviesOwnTheirSamplesAndWholeAtomsOnly) {
  if (!Make("command -v ffmpeg && /usr/bin/convert -seed 3 -size 160x120 plasma:fractal -quality 85 photo.jpg && "
            "/usr/bin/convert -seed 4 -size 200x150 plasma:fractal -quality 85 cover.jpg"))
    GTEST_SKIP() << "ffmpeg or ImageMagick is missing";
  const Bytes photo = File("photo.jpg");
  const Bytes cover = File("cover.jpg");
  // An MJPEG movie whose first frame begins on a sector: the moov (first) grows with its title. Its
  // PCM sound has samples of 2 bytes, counted by their chunks.
  const auto mjpeg = [&](size_t titleLength) {
    const std::string title(titleLength, 't');
    return Make("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=10 -f lavfi -i sine=sample_rate=8000 -t 2 "
                "-c:v mjpeg -q:v 5 -c:a pcm_s16le -movflags +faststart -metadata title=" + title + " -f mov mj.mov")
               ? File("mj.mov")
               : Bytes{};
  };
  Bytes mov = mjpeg(1);
  ASSERT_FALSE(mov.empty());
  const size_t firstFrame = Find(mov, Bytes{0xFF, 0xD8, 0xFF}, 3);
  ASSERT_NE(firstFrame, std::string::npos);
  mov = mjpeg(1 + (512 - firstFrame % 512) % 512);
  const size_t frame = Find(mov, Bytes{0xFF, 0xD8, 0xFF}, 3);
  ASSERT_EQ(frame % 512, 0u);

  ASSERT_TRUE(Make("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 2 "
                   "-c:v libx264 -c:a aac -shortest av.mp4 && "
                   "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -i cover.jpg -t 2 -map 0 -map 1 "
                   "-c:v:0 libx264 -c:v:1 copy -disposition:v:1 attached_pic cov.mp4"));
  const Bytes av = File("av.mp4");
  const Bytes withCover = File("cov.mp4");
  const size_t coverAt = Find(withCover, cover);
  ASSERT_NE(coverAt, std::string::npos);
  const size_t moovAt = Find(withCover, Bytes{'m', 'o', 'o', 'v'}, 4) - 4;

  // The first movie padded to a sector by a free atom, the second right after it.
  Bytes first = mov;
  const size_t freeBytes = 8 + (512 - (first.size() + 8) % 512) % 512;
  for (int i = 3; i >= 0; --i) first.push_back(static_cast<uint8_t>(freeBytes >> (8 * i)));
  first.insert(first.end(), {'f', 'r', 'e', 'e'});
  first.resize(first.size() + freeBytes - 8, 0);
  ASSERT_EQ(first.size() % 512, 0u);

  const uint64_t frameSector = kAt + frame / 512;
  // The movie (its moov first) fragmented around a photo inside its media data.
  const size_t cut = frame + 2 * 512;
  const Bytes movHead(mov.begin(), mov.begin() + static_cast<std::ptrdiff_t>(cut));
  const Bytes movRest(mov.begin() + static_cast<std::ptrdiff_t>(cut), mov.end());
  const Bytes paddedPhoto = Padded(photo);
  std::vector<Row> rows = {
      {"an MJPEG frame on a sector", Image({{kAt, &mov}}), kTypeMov, kAt, frameSector, InnerStart::kOwn},
      {"a sector into that frame", Image({{kAt, &mov}}), kTypeMov, kAt, frameSector + 1, InnerStart::kForeign},
      {"a movie fragmented around a photo",
       Image({{kAt, &movHead},
              {kAt + cut / 512, &paddedPhoto},
              {kAt + cut / 512 + paddedPhoto.size() / 512, &movRest}}),
       kTypeMov, kAt, kAt + cut / 512, InnerStart::kForeign},
      {"a photo over an MP4's media data", Image({{kAt, &av}, {kAt + 40, &photo}}), kTypeMp4, kAt, kAt + 40,
       InnerStart::kForeign},
      {"cover art", Image({{kAt, &withCover}}), kTypeMp4, kAt, kAt + (coverAt + 511) / 512, InnerStart::kOwn},
      {"a photo over the moov", Image({{kAt, &withCover}, {kAt + (moovAt + 8 + 511) / 512, &photo}}), kTypeMp4, kAt,
       kAt + (moovAt + 8 + 511) / 512, InnerStart::kForeign},
      {"a second movie's ftyp", Image({{kAt, &first}, {kAt + first.size() / 512, &mov}}), kTypeMov, kAt,
       kAt + first.size() / 512, InnerStart::kForeignCut},
  };
  ASSERT_GT(av.size(), 41u * 512);
  Ask(rows);
  Fuzz(rows[0], 150);
  Fuzz(rows[4], 150);
}

}  // namespace
