// Carved PDF documents end after their last "%%EOF" and its line end, following incremental
// updates (also ones whose own header line starts a sector, after padding, one to three of them,
// with a cross-reference table or a cross-reference stream, of any dictionary size, on a
// linearized document and after a comment before the end), on documents of several producers
// (ghostscript, qpdf, Pillow, hand-written ones from Python; tests/fixtures/make-pdf-volume.sh):
// laid whole into an image before zeros, random bytes, a photo or another document
// (`unearth-probe carve`), and on an NTFS volume they were copied onto and that was quick-formatted
// over (`unearth-probe deep --out`), byte for byte, with PhotoRec's count on the same volume as the
// floor where PhotoRec is installed. Documents inside which other files begin keep their own end
// only where their structure bears it out, and are marked unless only their own parts (an
// update's header, a photo in an image stream of their own) or no file begins inside them
// (hand-built documents, tests/support/HandPdf.h).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/HandPdf.h"
#include "support/ScratchFolder.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

namespace fs = std::filesystem;

namespace {

using PdfBytes = std::string;

PdfBytes ReadAll(const fs::path& path) {
  return SlurpFile<PdfBytes>(path);
}

// The documents' contents found under `folder` (by their bytes), by name.
std::set<std::string> ExactDocuments(const fs::path& folder, const std::map<PdfBytes, std::string>& documents) {
  std::set<std::string> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".pdf") continue;
    auto it = documents.find(ReadAll(entry.path()));
    if (it != documents.end()) found.insert(it->second);
  }
  return found;
}

class PdfCarveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"gs", "qpdf", "/usr/bin/convert", "mkntfs", "ntfscp", "sha256sum"}) {
      int code = -1;
      RunShellCommand(std::string("command -v ") + tool + " >/dev/null", &code);
      if (code != 0) {
        problem_ = std::string(tool) + " is missing";
        return;
      }
    }
    if (RunShellLine("/usr/bin/python3 -c 'import PIL' 2>/dev/null && echo ok") != "ok") {
      problem_ = "python3-pil is missing";
      return;
    }
    dir_ = fs::temp_directory_path() / ("unearth-pdf-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    int code = -1;
    const std::string log = RunShellCommand(
        "'" UNEARTH_SOURCE_DIR "/tests/fixtures/make-pdf-volume.sh' '" + dir_.string() + "' 2>&1", &code);
    if (code != 0) {
      problem_ = "the fixture could not be made: " + log;
      return;
    }
    for (const auto& entry : fs::directory_iterator(dir_ / "pdf")) {
      documents_[ReadAll(entry.path())] = entry.path().filename().string();
    }
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!problem_.empty()) GTEST_SKIP() << problem_;
  }

  static inline fs::path dir_;
  static inline std::string problem_;
  static inline std::map<PdfBytes, std::string> documents_;  // contents -> name
};

TEST_F(PdfCarveTest, EndsAfterTheLastRevisionWhateverFollows) {
  // Each document in turn before zeros, random bytes, random bytes holding an old document's
  // tail (an end marker that is not this document's), a photo, or straight before the next
  // document; then two cut-off documents whose end is not in reach.
  PdfBytes photo = RunShellCommand("/usr/bin/convert -seed 4 -size 320x240 plasma:fractal jpg:-");
  ASSERT_GT(photo.size(), 1000u);
  const PdfBytes oldTail = "\n0000012345 00000 n\r\ntrailer\n<< /Size 9 >>\nstartxref\n12345\n%%EOF\n";
  std::mt19937 random(7);
  auto randomBytes = [&](size_t n) {
    PdfBytes out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    if (out[0] == '\r' || out[0] == '\n') out[0] = 'x';  // no line end for a document that has none
    return out;
  };
  PdfBytes image(64 * 512, '\0');
  auto padToSector = [&] { image.resize((image.size() + 511) / 512 * 512, '\0'); };
  std::map<uint64_t, uint64_t> expected;  // start sector -> size (0: no end in reach)
  std::vector<uint64_t> expectedUpdates;  // sectors that begin with an update's own header line
  // A document laid whole from the sector where the image ends.
  auto lay = [&](const PdfBytes& bytes) {
    expected[image.size() / 512] = bytes.size();
    for (size_t at = 512; at < bytes.size(); at += 512) {
      if (bytes.compare(at, 5, "%PDF-") == 0) expectedUpdates.push_back(image.size() / 512 + at / 512);
    }
    image += bytes;
  };
  int follower = 0;
  for (const auto& [bytes, name] : documents_) {
    padToSector();
    lay(bytes);
    switch (follower++ % 5) {
      case 0: image += PdfBytes(3000, '\0'); break;
      case 1: image += randomBytes(5000); break;
      case 2: image += randomBytes(700) + oldTail + randomBytes(900); break;
      case 3: padToSector(); image += photo; break;
      default: break;  // the next document in the next sector
    }
  }
  // Cut off before its end: random bytes and a photo follow, or the next document right away.
  const PdfBytes text = ReadAll(dir_ / "pdf/text300.pdf");
  padToSector();
  expected[image.size() / 512] = 0;
  image += text.substr(0, text.size() / 2) + randomBytes(20000);
  padToSector();
  image += photo;
  padToSector();
  expected[image.size() / 512] = 0;
  image += text.substr(0, text.size() / 3);
  padToSector();
  expected[image.size() / 512] = ReadAll(dir_ / "pdf/hand.pdf").size();
  image += ReadAll(dir_ / "pdf/hand.pdf");
  // A document that ends on a sector's end with no line break, and another document on the next
  // sector: the first revision of the document whose update's header starts a sector, alone. The
  // header that follows it begins no update of it.
  const PdfBytes sector = ReadAll(dir_ / "pdf/pillowsector.pdf");
  const size_t revision = sector.find("%%EOF%PDF-");
  ASSERT_NE(revision, PdfBytes::npos);
  ASSERT_EQ((revision + 5) % 512, 0u);
  padToSector();
  expected[image.size() / 512] = revision + 5;
  image += sector.substr(0, revision + 5);
  expected[image.size() / 512] = ReadAll(dir_ / "pdf/hand.pdf").size();
  image += ReadAll(dir_ / "pdf/hand.pdf");
  // The same with cross-reference streams: the first revision of one document, a whole number of
  // sectors, then another document whose own update's header starts a sector. The second's first
  // revision names no section before it: two documents.
  const PdfBytes streams = ReadAll(dir_ / "pdf/streamupdated.pdf");
  const size_t streamRevision = streams.find("%%EOF\n%PDF-");
  ASSERT_NE(streamRevision, PdfBytes::npos);
  ASSERT_EQ((streamRevision + 6) % 512, 0u);
  padToSector();
  lay(streams.substr(0, streamRevision + 6));
  lay(ReadAll(dir_ / "pdf/streamoutline.pdf"));
  // After padding too: a first revision padded with NUL bytes up to the sector where another
  // document (with updates of its own) begins; and a linearized first revision padded the same
  // way before an update of another document, whose /Prev names a section of that one. Two files
  // each: the revision alone, and the next document or the update alone.
  const auto revisionBeforeHeader = [](const PdfBytes& bytes) {
    const size_t header = bytes.find("%PDF-", 1);
    const size_t end = bytes.rfind("%%EOF", header) + 5;
    return std::pair{bytes.substr(0, header), end + (bytes[end] == '\n' ? 1 : 0)};
  };
  const auto [padded, paddedEnd] = revisionBeforeHeader(ReadAll(dir_ / "pdf/qpdftwice.pdf"));
  ASSERT_EQ(padded.size() % 512, 0u);
  ASSERT_EQ(padded.back(), '\0');
  padToSector();
  expected[image.size() / 512] = paddedEnd;
  image += padded;
  lay(ReadAll(dir_ / "pdf/gsthrice.pdf"));
  const auto [linearized, linearizedEnd] = revisionBeforeHeader(ReadAll(dir_ / "pdf/linearized.pdf"));
  const PdfBytes strange = ReadAll(dir_ / "pdf/xrefbig.pdf");
  padToSector();
  expected[image.size() / 512] = linearizedEnd;
  image += linearized;
  expected[image.size() / 512] = strange.size() - strange.find("%PDF-", 1);
  image += strange.substr(strange.find("%PDF-", 1));
  // Last, a document padded with NUL bytes up to the sector where a document cut off before its
  // end begins, and nothing more up to the end of the range: the first keeps its own end.
  padToSector();
  lay(ReadAll(dir_ / "pdf/hand.pdf"));
  padToSector();
  expected[image.size() / 512] = 0;
  image += text.substr(0, text.size() / 3);
  image += PdfBytes(1 << 20, '\0');
  const fs::path path = dir_ / "laid.img";
  std::ofstream(path, std::ios::binary) << image;

  std::map<uint64_t, uint64_t> carved;
  std::vector<uint64_t> updates;  // hits on an update's own header: no file of their own
  std::istringstream lines(RunShellCommand("'" UNEARTH_PROBE "' carve '" + path.string() + "' --type 40"));
  for (std::string line; std::getline(lines, line);) {
    uint64_t start = 0, size = 0;
    int result = -1;
    std::istringstream fields(line);
    fields >> start >> result >> size;
    if (result == 6) {
      updates.push_back(start);
      continue;
    }
    EXPECT_EQ(result, size ? 5 : 0) << line;
    carved[start] = size;
  }
  EXPECT_EQ(carved, expected);
  // Every header on a sector start that begins an update (of the Pillow document, of the two with
  // cross-reference streams, and of the second of those once more; of the seven updated by hand,
  // and of the one of those after the NUL-padded revision once more) is no document of its own: it
  // lies inside its document.
  EXPECT_EQ(updates, expectedUpdates);
  EXPECT_EQ(expectedUpdates.size(), 17u);
}

TEST_F(PdfCarveTest, UpdateWhoseHeaderStartsASectorIsOneDocumentThroughTheDeepScan) {
  // Each document with updates whose header starts a sector, once in the middle of the first
  // block and once more for each such header, that header on the first sector of a block of its
  // own, where the bytes before it are not in the block the header's own hit is checked in. The
  // updates end with a cross-reference table and trailer or a cross-reference stream (last, before
  // the update's outline items, or over 1,024 bytes), follow padding, a linearized document or a
  // comment before the end, and come one to three in a row.
  const size_t block = size_t{16384} * 512;
  std::map<PdfBytes, std::string> names;
  std::map<std::string, uint32_t> copies;
  std::vector<std::pair<size_t, const PdfBytes*>> places;
  size_t middle = size_t{1} << 20;
  for (const char* name : {"pillowsector.pdf", "streamupdated.pdf", "streamoutline.pdf", "qpdftwice.pdf", "gsthrice.pdf",
                           "qpdflater.pdf", "linearized.pdf", "xrefbig.pdf", "xrefbigprev.pdf", "commented.pdf"}) {
    const PdfBytes& document = names.emplace(ReadAll(dir_ / "pdf" / name), name).first->first;
    places.emplace_back(middle, &document);
    middle += (document.size() + 0xFFFF) / 0x10000 * 0x10000;
    copies[name] = 1;
    for (size_t header = document.find("%PDF-", 1); header != PdfBytes::npos; header = document.find("%PDF-", header + 1)) {
      ASSERT_EQ(header % 512, 0u) << name;
      places.emplace_back((places.size() - names.size() + 1) * block - header, &document);
      ++copies[name];
    }
    ASSERT_GT(copies[name], 1u) << name;
  }
  ASSERT_LT(middle, block);
  PdfBytes image(places.back().first + places.back().second->size() + (1 << 20), '\0');
  for (const auto& [at, document] : places) image.replace(at, document->size(), *document);
  const fs::path path = dir_ / "updates.img";
  std::ofstream(path, std::ios::binary) << image;
  const fs::path out = dir_ / "updates";
  int code = -1;
  const std::string listing = RunShellCommand("'" UNEARTH_PROBE "' deep '" + path.string() + "' --out '" + out.string() + "' 2>&1", &code);
  ASSERT_EQ(code, 0) << listing;
  std::map<std::string, uint32_t> found;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    const auto it = names.find(ReadAll(entry.path()));
    ++found[it != names.end() ? it->second : entry.path().filename().string() + " of " +
                                               std::to_string(fs::file_size(entry.path())) + " bytes"];
  }
  EXPECT_EQ(found, copies) << listing;
}

TEST_F(PdfCarveTest, QuickFormattedNtfsVolumeGivesEveryDocumentBackExactly) {
  const fs::path out = dir_ / "ours";
  const fs::path err = dir_ / "ours.err";
  int code = -1;
  const std::string listing = RunShellCommand(
      "'" UNEARTH_PROBE "' deep '" + (dir_ / "n.img").string() + "' --out '" + out.string() + "' 2>'" + err.string() + "'", &code);
  ASSERT_EQ(code, 0) << listing;
  const std::set<std::string> ours = ExactDocuments(out, documents_);
  EXPECT_EQ(ours.size(), documents_.size());
  // The carved files alone give them all back, none marked: the large photo document's JPEG data
  // holds a false "MZ" on a sector start, and the document's own structure spans it.
  const auto carved = std::find_if(fs::directory_iterator(out), fs::directory_iterator(), [](const fs::directory_entry& e) {
    return e.path().filename().string().rfind("00 ", 0) == 0;
  });
  ASSERT_NE(carved, fs::directory_iterator());
  EXPECT_EQ(ExactDocuments(carved->path(), documents_).size(), documents_.size());
  EXPECT_EQ(ReadAll(err).find("marked"), std::string::npos) << ReadAll(err);

  // PhotoRec on the same volume finds no more of them byte for byte.
  if (RunShellLine("command -v photorec").empty()) GTEST_SKIP() << "photorec (testdisk) is not installed";
  const fs::path theirs = dir_ / "photorec";
  RunShellCommand("cd '" + dir_.string() + "' && photorec /d '" + theirs.string() + "' /cmd n.img "
                  "partition_none,fileopt,everything,disable,pdf,enable,search >/dev/null 2>&1");
  const std::set<std::string> peer = ExactDocuments(dir_ / "photorec.1", documents_);
  EXPECT_GT(peer.size(), 0u) << "PhotoRec found nothing: its command line may have changed";
  EXPECT_GE(ours.size(), peer.size());
  std::printf("byte-exact PDF documents: unearth %zu, PhotoRec %zu, of %zu\n", ours.size(), peer.size(), documents_.size());
}

// The carved files of a `deep --out` run, by name ("<hex start>.<ext>"): size, and whether the copy
// was marked as holding bytes that may not be the file's own.
std::map<std::string, std::pair<uint64_t, bool>> CarvedFiles(const fs::path& image, const fs::path& out) {
  const fs::path err = out.string() + ".err";
  int code = -1;
  const std::string listing = RunShellCommand("'" UNEARTH_PROBE "' deep '" + image.string() + "' --out '" +
                                              out.string() + "' 2>'" + err.string() + "'", &code);
  EXPECT_EQ(code, 0) << listing;
  std::map<std::string, std::pair<uint64_t, bool>> files;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("f\t", 0) != 0 || line.find("/00 ") == std::string::npos) continue;
    std::istringstream fields(line.substr(2));
    uint64_t deleted = 0, size = 0;
    fields >> deleted >> size;
    files[line.substr(line.rfind('/') + 1)] = {size, false};
  }
  std::istringstream marks(ReadAll(err));
  for (std::string line; std::getline(marks, line);) {
    if (line.rfind("unearth-probe: marked: ", 0) == 0) files[line.substr(line.rfind('/') + 1)].second = true;
  }
  return files;
}

std::string Hex(uint64_t sector) {
  std::ostringstream out;
  out << std::hex << sector;
  return out.str();
}

}  // namespace

// Documents whose search for "%%EOF" passes the first sector of another file (tests/support/HandPdf.h
// documents in a 24 MiB image). A false "MZ" in a stream: the document whole, unmarked; a
// program's header, a photo's header or a ZIP archive's first sectors whose own check fails there:
// whole, marked. A photo in an image stream of its own, on a sector start: whole, unmarked. A photo written over a stream: the document's own end
// (its "startxref" names its section), marked, and the photo whole. A photo after a document's
// first sectors, then another document's last revision: the document cut where the photo begins,
// marked. A document cut off before another begins: the gap, marked. Two documents side by side,
// and a document with an update whose own header starts a sector, stay as they were: unmarked.
// The same across the first chunk edge, with the photo in the next chunk.
TEST(PdfCarveHitsInside, FilesThatBeginInsideADocumentMarkItOrLeaveItWhole) {
  const std::string photo = RunShellCommand("/usr/bin/convert -seed 5 -size 96x96 plasma:fractal -quality 85 jpg:- 2>/dev/null");
  if (photo.size() < 1000) GTEST_SKIP() << "ImageMagick (convert) is missing";
  ASSERT_LT(photo.size(), 40u * 512);
  std::string image(3 * 16384 * 512, '\0');
  std::map<std::string, std::pair<uint64_t, bool>> expected;
  // Bytes laid from a sector on, over what lay there.
  const auto lay = [&](uint64_t sector, const std::string& bytes) { image.replace(sector * 512, bytes.size(), bytes); };
  const auto streamSector = [](const HandPdf& pdf, uint64_t k) { return (pdf.streamAt + 511) / 512 + k; };

  const HandPdf a = MakeHandPdf(std::string(16 * 512, 'x'));
  lay(2048, a.bytes);
  lay(2048 + streamSector(a, 4), std::string("MZ\x90\x00\x03\x00", 6));
  expected["800.pdf"] = {a.bytes.size(), false};

  // A program written over a stream: its "MZ" heads a "PE" header where its own field says.
  const HandPdf m = MakeHandPdf(std::string(16 * 512, 'x'));
  lay(2304, m.bytes);
  std::string program("MZ\x90\x00\x03\x00", 6);
  program.resize(0x80, '\0');
  program[0x3C] = '\x80';
  program += std::string("PE\0\0", 4);
  lay(2304 + streamSector(m, 4), program);
  expected["900.pdf"] = {m.bytes.size(), true};

  // A photo's header whose own check fails: the head of a photo whose rest lies elsewhere.
  const HandPdf d = MakeHandPdf(std::string(16 * 512, 'x'));
  lay(2560, d.bytes);
  lay(2560 + streamSector(d, 4), std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11));
  expected["a00.pdf"] = {d.bytes.size(), true};

  const HandPdf b = MakeHandPdf(std::string(64 * 512, 'x'));
  lay(3072, b.bytes);
  lay(3072 + streamSector(b, 2), photo);
  expected["c00.pdf"] = {b.bytes.size(), true};
  expected[Hex(3072 + streamSector(b, 2)) + ".jpg"] = {photo.size(), false};

  // The photo after the first 8 sectors, then the last revision of another, small document: its
  // "startxref" names an offset in this document's stream.
  const HandPdf c = MakeHandPdf(std::string(64 * 512, 'x'));
  const HandPdf other = MakeHandPdf(std::string(2 * 512, 'y'));
  lay(4096, c.bytes.substr(0, 8 * 512));
  lay(4096 + 8, photo);
  const uint64_t tailSector = 4096 + 8 + (photo.size() + 511) / 512;
  lay(tailSector, other.bytes.substr(other.bytes.size() - 400));
  ASSERT_GT(other.xrefAt, c.streamAt);
  ASSERT_LT(other.xrefAt, 8 * 512u);
  expected["1000.pdf"] = {8 * 512, true};
  expected[Hex(4096 + 8) + ".jpg"] = {photo.size(), false};

  // Cut off after 4 sectors, where another document begins, and a third right after that one.
  const HandPdf e = MakeHandPdf(std::string(16 * 512, 'x'));
  const HandPdf f = MakeHandPdf(std::string(3 * 512, 'f'));
  lay(6144, e.bytes.substr(0, 4 * 512));
  lay(6148, f.bytes);
  const uint64_t g = 6148 + (f.bytes.size() + 511) / 512;
  lay(g, f.bytes);
  expected["1800.pdf"] = {4 * 512, true};
  expected["1804.pdf"] = {f.bytes.size(), false};
  expected[Hex(g) + ".pdf"] = {f.bytes.size(), false};

  // An update with a header line of its own on the sector after the first revision's padding.
  const HandPdf first = MakeHandPdf(std::string(2 * 512, 'u'));
  std::string updated = first.bytes;
  updated.resize((updated.size() + 511) / 512 * 512, '\0');
  updated += "%PDF-1.5\n";
  const size_t changed = updated.size();
  updated += "6 0 obj\n<< /Title (Changed) >>\nendobj\n";
  const size_t section = updated.size();
  const std::string offset = std::to_string(changed);
  updated += "xref\n6 1\n" + std::string(10 - offset.size(), '0') + offset + " 00000 n\r\ntrailer\n<< /Size 7 /Root 1 0 R /Prev " +
             std::to_string(first.xrefAt) + " >>\nstartxref\n" + std::to_string(section) + "\n%%EOF\n";
  lay(7168, updated);
  expected["1c00.pdf"] = {updated.size(), false};

  // Across the edge of the first chunk, a photo in the second.
  const HandPdf p = MakeHandPdf(std::string(128 * 512, 'x'));
  const uint64_t pStart = 16384 - 8;
  lay(pStart, p.bytes);
  const uint64_t pPhoto = pStart + streamSector(p, 16);
  ASSERT_GT(pPhoto, 16384u);
  lay(pPhoto, photo);
  expected[Hex(pStart) + ".pdf"] = {p.bytes.size(), true};
  expected[Hex(pPhoto) + ".jpg"] = {photo.size(), false};

  ScratchFolder dir;
  // A scanned page: the photo in the document's own image stream, whose data begins on a sector
  // start. The document is exact and unmarked, and the photo is listed too.
  const HandImagePdf scanned = MakeHandImagePdf(photo, 96, 96);
  ASSERT_EQ(scanned.photoAt % 512, 0u);
  const fs::path scannedPdf = dir.Path() / "scanned.pdf";
  std::ofstream(scannedPdf, std::ios::binary) << scanned.bytes;
  int code = -1;
  const std::string checked = RunShellCommand("qpdf --check '" + scannedPdf.string() + "' 2>&1", &code);
  ASSERT_EQ(code, 0) << checked;
  lay(8192, scanned.bytes);
  expected["2000.pdf"] = {scanned.bytes.size(), false};
  expected[Hex(8192 + scanned.photoAt / 512) + ".jpg"] = {photo.size(), false};

  // The first sectors of a ZIP archive (its local header, its member's data cut there) written
  // over a stream: the archive's own check fails, but a file began there. The document is marked.
  const fs::path member = dir.Path() / "member.bin";
  {
    std::mt19937 random(11);
    std::string noise(20000, '\0');
    for (char& ch : noise) ch = static_cast<char>(random());
    std::ofstream(member, std::ios::binary) << noise;
  }
  const fs::path archive = dir.Path() / "a.zip";
  int zipped = -1;
  RunShellCommand("cd '" + dir.Path().string() + "' && zip -q -0 a.zip member.bin", &zipped);
  ASSERT_EQ(zipped, 0);
  const std::string zip = ReadAll(archive);
  ASSERT_EQ(zip.compare(0, 4, "PK\x03\x04"), 0);
  const HandPdf z = MakeHandPdf(std::string(16 * 512, 'x'));
  lay(9216, z.bytes);
  lay(9216 + streamSector(z, 4), zip.substr(0, 2 * 512));
  expected["2400.pdf"] = {z.bytes.size(), true};

  const fs::path path = dir.Path() / "inside.img";
  std::ofstream(path, std::ios::binary) << image;
  EXPECT_EQ(CarvedFiles(path, dir.Path() / "out"), expected);
}
