// The zip walk, the Office document readers and the zip listing, on archives made by zip, Python's
// zipfile, python-docx and openpyxl, on the sample archives of Debian packages, and on small
// hand-built archives that show one rule each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/BlockDocumentReading.h"
#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Formats/FileCheckers.h"
#include "Carve/Scan/FileEndDriver.h"
#include "Carve/Scan/HitTable.h"
#include "Carve/Formats/ZipArchive.h"
#include "ArchiveTestBytes.h"
#include "Carve/VideoTestSupport.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"
#include "support/CrashTestFiles.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadAll(const fs::path& path) {
  return SlurpFile<std::vector<uint8_t>>(path);
}

// The core properties of a document as the scan reads them to name the carved file.
DocumentFacts CorePropsOf(const std::vector<uint8_t>& bytes, uint32_t type) {
  DocumentReading reading;
  ReadDocument(bytes.data(), type, static_cast<uint32_t>(bytes.size()), false, reading);
  return reading.facts;
}

// A stored-entry archive written record by record: local headers, central headers, end record.
struct ZipBuilder {
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> central;

  // declaredSize: the uncompressed size both headers claim (the data's own size when not given).
  void Add(const std::string& name, const std::string& data, uint32_t declaredSize = 0xFFFFFFFF) {
    const uint32_t at = static_cast<uint32_t>(bytes.size());
    const uint32_t size = static_cast<uint32_t>(data.size());
    Put32(bytes, 0x04034B50);
    Put16(bytes, 10);
    Put16(bytes, 0);  // flags
    Put16(bytes, 0);  // stored
    Put32(bytes, 0);  // time, date
    Put32(bytes, 0);  // crc (readers here do not check it)
    Put32(bytes, size);
    Put32(bytes, declaredSize == 0xFFFFFFFF ? size : declaredSize);
    Put16(bytes, static_cast<uint16_t>(name.size()));
    Put16(bytes, 0);
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    std::vector<uint8_t> c;
    Put32(c, 0x02014B50);
    Put16(c, 20);
    Put16(c, 10);
    Put16(c, 0);
    Put16(c, 0);
    Put16(c, 0x6000);  // 12:00
    Put16(c, 0x5A21);  // 2025-01-01
    Put32(c, 0);
    Put32(c, size);
    Put32(c, declaredSize == 0xFFFFFFFF ? size : declaredSize);
    Put16(c, static_cast<uint16_t>(name.size()));
    Put32(c, 0);  // extra, comment
    Put32(c, 0);  // disk, internal attributes
    Put32(c, 0);  // external attributes
    Put32(c, at);
    c.insert(c.end(), name.begin(), name.end());
    central.push_back(c);
  }
  // Returns the whole archive; `endAt` gets the end record's offset.
  std::vector<uint8_t> Finish(const std::string& comment = "", size_t* endAt = nullptr) {
    const uint32_t cdAt = static_cast<uint32_t>(bytes.size());
    for (const auto& c : central) bytes.insert(bytes.end(), c.begin(), c.end());
    const uint32_t cdSize = static_cast<uint32_t>(bytes.size()) - cdAt;
    if (endAt) *endAt = bytes.size();
    Put32(bytes, 0x06054B50);
    Put32(bytes, 0);
    Put16(bytes, static_cast<uint16_t>(central.size()));
    Put16(bytes, static_cast<uint16_t>(central.size()));
    Put32(bytes, cdSize);
    Put32(bytes, cdAt);
    Put16(bytes, static_cast<uint16_t>(comment.size()));
    bytes.insert(bytes.end(), comment.begin(), comment.end());
    return bytes;
  }
};

// The archive as it lies on a disk at sector 0 of one 8 MiB block, checked like a signature hit.
CarveItem CheckAsHit(const std::vector<uint8_t>& file, std::vector<uint8_t>* keep = nullptr) {
  std::vector<uint8_t> block(kChunkBytes, 0);
  EXPECT_LE(file.size() + 4096, block.size());
  std::copy(file.begin(), file.end(), block.begin());
  CarveItem item;
  item.type = 61;
  ParseFileByType(block.data(), kChunkBytes, item, 0);
  if (keep) *keep = std::move(block);
  return item;
}

// The same check for many archives in turn: one 8 MiB block of zeros is kept, and each archive
// is written over the start of it after the bytes of the one before are zeroed again (a fresh
// block per archive is most of a fuzz loop's time in the sanitizer builds).
class HitBlock {
 public:
  CarveItem Check(const std::vector<uint8_t>& file) {
    EXPECT_LE(file.size() + 4096, block_.size());
    std::fill_n(block_.begin(), used_, uint8_t{0});
    std::copy(file.begin(), file.end(), block_.begin());
    used_ = file.size();
    CarveItem item;
    item.type = 61;
    ParseFileByType(block_.data(), kChunkBytes, item, 0);
    return item;
  }

 private:
  std::vector<uint8_t> block_ = std::vector<uint8_t>(kChunkBytes, 0);
  size_t used_ = 0;
};

class ZipArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    InitTypeNames();
    RegisterFileCheckers();
    ClearLanguageTable();
    AddLanguageLine(u"ZipDetail:Ratio Date Time Name");
    SetLanguageLoaded(true);
  }
  void TearDown() override { ClearLanguageTable(); }

  // Runs a shell script in the test's folder; false (and the test skips) when a tool is missing.
  bool Make(const std::string& script) {
    int code = -1;
    RunShellCommand("cd '" + dir_.Path().string() + "' && (" + script + ") >/dev/null 2>&1", &code);
    return code == 0;
  }
  fs::path Path(const std::string& name) const { return dir_.Path() / name; }

  TempFolder dir_;
};

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kMimetypeSamples = "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata";

TEST_F(ZipArchiveTest, EndRecordWithCommentGivesTheArchiveLength) {
  ZipBuilder z;
  z.Add("a.txt", std::string(700, 'a'));
  size_t endAt = 0;
  const std::vector<uint8_t> zip = z.Finish("0123456789", &endAt);
  const CarveItem item = CheckAsHit(zip);
  EXPECT_EQ(item.result, kCarveSizeKnown);
  EXPECT_EQ(item.size, endAt + 32);
  EXPECT_EQ(item.type, 61u);
  EXPECT_EQ(IsCompleteZip(zip.data(), zip.size()), kCarveSizeKnown);
}

TEST_F(ZipArchiveTest, EntryNamesDecideTheType) {
  struct Case {
    std::vector<std::string> names;
    uint32_t type;
  };
  std::vector<std::string> late(129, "");
  for (size_t i = 0; i < late.size(); ++i) late[i] = "f" + std::to_string(i);
  late.push_back("word/_rels/document.xml.rels");  // the 130th local header
  const Case cases[] = {
      {{"word/_rels/document.xml.rels", "x"}, 37},
      {{"[Content_Types].xml", "xl/_rels/workbook.xml.rels"}, 38},
      {{"ppt/_rels/presentation.xml.rels"}, 89},
      {late, 61},
      {{"links.xml", "a", "content/riffData.cdr"}, 118},
      {{"content/dataFileList.dat", "META-INF/links.xml"}, 118},
      {{"links.xml"}, 61},
      // The first name that retypes decides.
      {{"xl/_rels/workbook.xml.rels", "word/_rels/document.xml.rels"}, 38},
  };
  for (const Case& c : cases) {
    ZipBuilder z;
    for (const std::string& name : c.names) z.Add(name, "data");
    const CarveItem item = CheckAsHit(z.Finish());
    EXPECT_EQ(item.result, kCarveSizeKnown) << c.names.front();
    EXPECT_EQ(item.type, c.type) << c.names.front() << " (" << c.names.size() << " names)";
  }
}

// Archives whose entries carry their sizes after the data (zip writing to a pipe, Python's zipfile
// on a stream that cannot seek), zip64 records, and entries longer than one window.
TEST_F(ZipArchiveTest, RealArchivesOfEveryWriterAreSizedExactly) {
  if (!Make("head -c 300000 /dev/urandom > r.bin && seq 1 40000 > s.txt && mkdir d && echo hi > d/e.txt"))
    GTEST_SKIP() << "no shell tools";
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"plain.zip", "zip -q -X plain.zip r.bin s.txt d/e.txt"},
      {"stored.zip", "zip -q -X -0 stored.zip r.bin s.txt"},
      {"comment.zip", "echo a comment | zip -q -X -z comment.zip s.txt"},
      {"zip64.zip", "zip -q -X -fz zip64.zip r.bin s.txt d/e.txt"},
      {"pipe.zip", "zip -q -X - r.bin s.txt d/e.txt | cat > pipe.zip"},
      {"pipe64.zip", "zip -q -X -fz - r.bin s.txt | cat > pipe64.zip"},
      {"stream.zip",
           "/usr/bin/python3 -c \"import zipfile,sys\n"
           "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z:\n"
           "  z.write('r.bin'); z.write('s.txt'); z.writestr('empty', b'')\" | cat > stream.zip"},
  };
  for (const Case& c : cases) {
    if (!Make(c.script)) {
      ADD_FAILURE() << "could not make " << c.name;
      continue;
    }
    const std::vector<uint8_t> zip = ReadAll(Path(c.name));
    ASSERT_GT(zip.size(), 4096u) << c.name;
    const CarveItem item = CheckAsHit(zip);
    EXPECT_EQ(item.result, kCarveSizeKnown) << c.name;
    EXPECT_EQ(item.size, zip.size()) << c.name;
    EXPECT_EQ(IsCompleteZip(zip.data(), zip.size()), kCarveSizeKnown) << c.name;
    // Cut anywhere, the archive is no longer complete.
    EXPECT_EQ(IsCompleteZip(zip.data(), zip.size() - 23), kCarveNeedsData) << c.name;
    EXPECT_EQ(IsCompleteZip(zip.data(), zip.size() / 2), kCarveNeedsData) << c.name;
  }
}

TEST_F(ZipArchiveTest, CompletenessOfDamagedAndShortData) {
  ZipBuilder z;
  z.Add("a", std::string(600, 'x'));
  std::vector<uint8_t> zip = z.Finish();
  EXPECT_EQ(IsCompleteZip(zip.data(), 0), kCarveFailed);
  EXPECT_EQ(IsCompleteZip(zip.data(), 511), kCarveNeedsData);
  std::vector<uint8_t> junk(2048, 0x11);
  EXPECT_EQ(IsCompleteZip(junk.data(), junk.size()), kCarveFailed);
  // A local header claiming more data than the disk could hold beyond the bytes.
  zip[18] = zip[19] = zip[20] = 0xFF;
  zip[21] = 0x7F;
  EXPECT_EQ(IsCompleteZip(zip.data(), zip.size()), kCarveFailed);
}

// An archive larger than the tail buffer's 64 MiB: the item waits only for its next window, so it
// is carved as the reader moves on, chunk after chunk.
TEST_F(ZipArchiveTest, ArchiveLargerThanTheTailBufferIsCarvedThroughThePendingList) {
  if (!Make("head -c 73400320 /dev/urandom > big.bin && zip -q -X -0 big.zip big.bin && rm big.bin"))
    GTEST_SKIP() << "no zip";
  const std::vector<uint8_t> zip = ReadAll(Path("big.zip"));
  constexpr uint64_t kChunk = 16384;
  constexpr uint64_t kStart = 3 * kChunk + 100;  // the archive starts inside chunk 3
  const uint64_t chunks = (kStart * 512 + zip.size()) / kChunkBytes + 2;
  const VolumeRecord savedVolume = CurrentVolume;
  CurrentVolume = VolumeRecord{};
  CurrentVolume.diskSectors = chunks * kChunk;
  CurrentVolume.sectorCount = CurrentVolume.diskSectors;
  ASSERT_TRUE(AllocHitTable(CurrentVolume.diskSectors));
  AllocTailBuffer();
  ASSERT_TRUE(ScanTailBuffer.IsAllocated());
  std::vector<uint8_t> block(kChunkBytes);
  for (uint64_t c = 0; c < chunks; ++c) {
    const uint64_t first = c * kChunk;
    std::fill(block.begin(), block.end(), 0);
    for (uint64_t s = 0; s < kChunk; ++s) {
      const uint64_t sector = first + s;
      if (sector < kStart) continue;
      const uint64_t at = (sector - kStart) * 512;
      if (at >= zip.size()) break;
      std::copy_n(zip.begin() + static_cast<long>(at), std::min<uint64_t>(512, zip.size() - at), block.begin() + static_cast<long>(s * 512));
    }
    std::vector<ScanHit> hits;
    if (first <= kStart && kStart < first + kChunk) {
      CarveItem item;
      item.type = 61;
      item.start = kStart;
      ParseFileByType(block.data(), kChunkBytes, item, first);
      EXPECT_EQ(item.result, kCarveNeedsData);
      AddPendingItem(item);
      ScanHit hit;
      hit.type = 61;
      hit.subCode = static_cast<uint8_t>(item.result);
      hit.start = kStart;
      hits.push_back(hit);
    }
    InsertBlockHits(first, hits);
    if (PendingNeedsChunk(first)) ProcessPendingItems(block.data(), first);
  }
  ScanHit hit;
  ASSERT_TRUE(FindHitByStart(hit, kStart));
  EXPECT_EQ(hit.subCode, kCarveSizeKnown);
  EXPECT_EQ(hit.size, zip.size());
  FreeTailBuffer();
  ClearHitTable();
  CurrentVolume = savedVolume;
}

TEST_F(ZipArchiveTest, SampleArchivesAndDocuments) {
  struct Case {
    std::string path;
    uint32_t type;
  };
  const std::string m = kMimetypeSamples;
  const Case cases[] = {
      {m + "/docx.docx", 37},   {m + "/docx.1.docx", 37}, {m + "/pptx.pptx", 89},
      {m + "/xlsx.xlsx", 38},   {m + "/xlsx.1.xlsx", 38}, {m + "/xlsx.2.xlsx", 38},
      {m + "/zip.zip", 61},     {m + "/odt.odt", 61},
      {"/usr/share/forensics-samples/original-files/text1/a-text.docx", 37},
      {"/usr/share/forensics-samples/original-files/text1/a-text.odt", 61},
      {"/usr/share/doc/afl++-doc/afl/testcases/archives/common/zip/small_archive.zip", 61},
      {"/usr/share/clamav-testfiles/clam.zip", 61},
  };
  int seen = 0;
  for (const Case& c : cases) {
    if (!fs::exists(c.path)) continue;
    ++seen;
    const std::vector<uint8_t> file = ReadAll(c.path);
    const CarveItem item = CheckAsHit(file);
    EXPECT_EQ(item.result, kCarveSizeKnown) << c.path;
    EXPECT_EQ(item.size, file.size()) << c.path;
    EXPECT_EQ(item.type, c.type) << c.path;
    // Below 512 bytes a zip counts as cut short.
    EXPECT_EQ(IsCompleteZip(file.data(), file.size()), file.size() < 512 ? kCarveNeedsData : kCarveSizeKnown)
        << c.path;
    FreeMem(item.extra);
  }
  if (seen == 0) GTEST_SKIP() << "no sample packages installed";
}

// The names the deep scan gives the sample documents from their first words, last author and
// date. The checker hands a document it sized to one reading of it; the same bytes handed in as a
// file of unknown completeness (as the probe does) name it the same.
TEST_F(ZipArchiveTest, SampleDocumentsAreNamedByTheirReaders) {
  struct Case {
    std::string path;
    uint32_t hitType;
    std::u16string name;
  };
  const std::string m = std::string(kMimetypeSamples) + "/";
  const Case cases[] = {
      {"/usr/share/forensics-samples/original-files/text1/a-text.docx", 61,
       u"Eriberto Mota__2020-09-11__This is a text from LibreOffice Writer...A test __1234.docx"},
      {m + "docx.docx", 61, u"2018-05-30__asdasdasdasd__1234.docx"},
      {m + "docx.1.docx", 61, u"2019-05-08__-190500-577850-1371606529705-63504834255-2260602__1234.docx"},
      {m + "xlsx.xlsx", 61, u"this is anexamplespreadsheet__1234.xlsx"},
      {m + "xlsx.1.xlsx", 61, u"ATTICOT Keita__2006-09-16__1234.xlsx"},
      {m + "xlsx.2.xlsx", 61, u"asdasdasdasddsasdsdasdsdaassdasdasdaadsdsddasdad__1234.xlsx"},
      {m + "pptx.pptx", 61, u"2018-05-30__asdasdasdasdasddd__1234.pptx"},
      {m + "doc.doc", 36, u"Simple doc from Libre Writer v7.4.1.2____1234.doc"},
      {m + "xls.xls", 36, u"Microsoft Office User__2018-08-17__Sheet1__1234.xls"},
      {m + "ppt.ppt", 36, u"Microsoft Office User__2018-08-17__1234.ppt"},
      {"/usr/share/clamav-testfiles/clam.ole.doc", 36, u"acab__2008-08-03__EMBED Package ____1234.doc"},
      {"/usr/share/clamav-testfiles/clam.ppt", 36, u"2008-06-03__1234.ppt"},
  };
  int seen = 0;
  for (const Case& c : cases) {
    if (!fs::exists(c.path)) continue;
    ++seen;
    const std::vector<uint8_t> file = ReadAll(c.path);
    std::vector<uint8_t> block(kChunkBytes, 0);
    std::copy(file.begin(), file.end(), block.begin());
    CarveItem hit;
    hit.type = c.hitType;
    ParseFileByType(block.data(), kChunkBytes, hit, 0);
    ASSERT_EQ(hit.result, kCarveSizeKnown) << c.path;
    std::u16string name;
    ASSERT_TRUE(BuildCarvedName(hit.type, name, 0x1234, static_cast<const CarvedFileInfo*>(hit.extra))) << c.path;
    EXPECT_EQ(Utf16ToUtf8(name), Utf16ToUtf8(c.name)) << c.path;

    CarveItem asFile;
    asFile.type = hit.type;
    AttachDocumentInfo(file.data(), asFile, static_cast<uint32_t>(std::min<uint64_t>(file.size(), hit.size)));
    std::u16string fileName;
    ASSERT_TRUE(BuildCarvedName(asFile.type, fileName, 0x1234, static_cast<const CarvedFileInfo*>(asFile.extra)));
    EXPECT_EQ(Utf16ToUtf8(fileName), Utf16ToUtf8(c.name)) << c.path;
    FreeMem(hit.extra);
    FreeMem(asFile.extra);
  }
  if (seen == 0) GTEST_SKIP() << "no sample packages installed";
}

// The block pass with its documents (Office archives and compound files) read on the helper thread
// names every document as reading them in place does; a reading dropped without Finish waits for
// its readers before the block goes (a reader still at work would read freed memory under
// AddressSanitizer); a document that is not in the reading's block is read at once.
TEST_F(ZipArchiveTest, DocumentsReadBesideTheMatchingNameTheirHitsAlike) {
  const std::string m = std::string(kMimetypeSamples) + "/";
  std::vector<std::vector<uint8_t>> samples;
  for (const std::string& path : {std::string("/usr/share/forensics-samples/original-files/text1/a-text.docx"), m + "docx.docx",
                                  m + "xlsx.1.xlsx", m + "xlsx.2.xlsx", m + "pptx.pptx", m + "doc.doc", m + "xls.xls",
                                  m + "ppt.ppt"}) {
    if (fs::exists(path)) samples.push_back(ReadAll(path));
  }
  if (samples.empty()) GTEST_SKIP() << "no sample packages installed";
  const VolumeRecord savedVolume = CurrentVolume;
  CurrentVolume = VolumeRecord{};
  CurrentVolume.diskSectors = CurrentVolume.sectorCount = kChunkSectors;
  ASSERT_TRUE(AllocHitTable(kChunkSectors));
  AllocTailBuffer();
  auto block = std::make_unique<std::vector<uint8_t>>(kChunkBytes, 0);
  uint64_t at = 512;
  for (size_t i = 0; at + 200000 < kChunkBytes; ++i) {
    const std::vector<uint8_t>& sample = samples[i % samples.size()];
    std::copy(sample.begin(), sample.end(), block->begin() + static_cast<long>(at));
    at = (at + sample.size() + 511) / 512 * 512 + 512 * (1 + i % 5);
  }
  auto pass = [&](bool beside, bool finish) {
    std::vector<std::pair<uint64_t, std::string>> named;
    ScanHitList hits;
    DeepScanProgress progress{};
    {
      std::unique_ptr<BlockDocumentReading> reading;
      if (beside) reading = std::make_unique<BlockDocumentReading>(block->data(), kChunkBytes);
      for (uint32_t i = 0; i < kChunkSectors; ++i) CarveSignatureAt(block->data(), i, 0, hits, progress);
      if (reading && finish) reading->Finish(hits);
    }
    for (const ScanHit& hit : hits) {
      if (hit.subCode != kCarveSizeKnown) continue;
      std::u16string name;
      if (BuildCarvedName(hit.type, name, hit.start, static_cast<const CarvedFileInfo*>(hit.extra)))
        named.emplace_back(hit.start, Utf16ToUtf8(name));
    }
    FreeScanHits(hits);
    AllocTailBuffer();  // empties the pending list
    return named;
  };
  const auto inPlace = pass(false, false);
  ASSERT_GT(inPlace.size(), 200u);
  EXPECT_NE(inPlace.front().second.find("__"), std::string::npos) << inPlace.front().second;
  EXPECT_EQ(pass(true, true), inPlace);
  pass(true, false);
  {
    // A document outside the reading's block is read at once.
    std::vector<uint8_t> other(kChunkBytes, 0);
    std::copy(samples.front().begin(), samples.front().end(), other.begin());
    BlockDocumentReading reading(block->data(), kChunkBytes);
    CarveItem item;
    item.type = samples.front()[0] == 0xD0 ? 36 : 61;
    ParseFileByType(other.data(), kChunkBytes, item, 0);
    EXPECT_EQ(item.result, kCarveSizeKnown);
    EXPECT_NE(item.extra, nullptr);
    FreeMem(item.extra);
  }
  block.reset();
  FreeTailBuffer();
  ClearHitTable();
  CurrentVolume = savedVolume;
}

TEST_F(ZipArchiveTest, XmlTextKeepsRunsOfTwoBytesOrMore) {
  struct Case {
    std::string xml;
    std::string text;
  };
  const Case cases[] = {
      {"<a>Hello</a><b>x</b>", "Hello"},
      {"lead<a>tail", "lead"},  // text that no tag follows is dropped
      {"<p><r>ab</r><r>cd</r></p>", "abcd"},
      {"<a>caf&amp;</a><b>no end", "caf&amp;"},
      {"x>ab<c>de<", "abde"},
      {"a>b<c", ""},  // one byte between the marks is not text
      {">>ab<<", "ab"},
      {"<<ab>>cd", ""},
      {"ab<", "ab"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(CollectXmlText(reinterpret_cast<const uint8_t*>(c.xml.data()), c.xml.size(), out), !c.text.empty());
    EXPECT_EQ(out, c.text) << c.xml;
  }
  std::string out;
  EXPECT_FALSE(CollectXmlText(reinterpret_cast<const uint8_t*>("<a>b</a>"), 8, out));
}

std::string CoreXml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" +
         body + "</cp:coreProperties>";
}

// Elements in the orders and forms that real writers use.
TEST_F(ZipArchiveTest, CorePropertiesInAnyOrderAndForm) {
  const std::string created = "<dcterms:created xsi:type=\"dcterms:W3CDTF\">2021-02-03T04:05:06Z</dcterms:created>";
  const std::string modified = "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">2022-08-10T09:08:07Z</dcterms:modified>";
  struct Case {
    const char* label;
    std::string body;
    bool lastBy;
  };
  const Case cases[] = {
      {"word order", "<dc:creator>Ann Author</dc:creator><cp:lastModifiedBy>Bob Editor</cp:lastModifiedBy>" + created + modified, true},
      {"empty keywords after the creator",
       "<dc:creator>Ann Author</dc:creator><cp:keywords/><cp:lastModifiedBy>Bob Editor</cp:lastModifiedBy>" + created + modified, true},
      {"created first", created + "<dc:creator>Ann Author</dc:creator>" + modified + "<cp:lastModifiedBy>Bob Editor</cp:lastModifiedBy>", true},
      {"namespace on the element",
       "<dc:creator xmlns:dc=\"http://purl.org/dc/elements/1.1/\">Ann Author</dc:creator>" + created + modified, false},
  };
  for (const Case& c : cases) {
    ZipBuilder z;
    z.Add("[Content_Types].xml", "<Types/>");
    z.Add("docProps/core.xml", CoreXml(c.body));
    const std::vector<uint8_t> zip = z.Finish();
    const DocumentFacts facts = CorePropsOf(zip, kTypeDocx);
    EXPECT_EQ(facts.author, u"Ann Author") << c.label;
    EXPECT_EQ(facts.lastModifiedBy, c.lastBy ? u"Bob Editor" : u"") << c.label;
    EXPECT_EQ(facts.created, u"2021-02-03 04:05:06") << c.label;
    EXPECT_EQ(facts.modified, u"2022-08-10 09:08:07") << c.label;
  }
  ZipBuilder without;
  without.Add("word/document.xml", "<w>text</w>");
  const std::vector<uint8_t> zip = without.Finish();
  const DocumentFacts facts = CorePropsOf(zip, kTypeDocx);
  EXPECT_TRUE(facts.author.empty() && facts.lastModifiedBy.empty() && facts.created.empty() && facts.modified.empty());
}

// Part names are found whatever their letter case; a part that declares 4 GiB is read only as far
// as its real bytes and the text limit go.
TEST_F(ZipArchiveTest, PartsAreReadByNameWithoutTrustingTheirDeclaredSize) {
  ZipBuilder z;
  z.Add("Word/Document.XML", "<w:t>Quarterly figures</w:t>" + std::string(600, ' '), 0xFFFFFFF0);
  const std::vector<uint8_t> zip = z.Finish();
  std::vector<uint8_t> part;
  ASSERT_TRUE(ReadZipPart(zip.data(), zip.size(), "word/document.xml", part));
  EXPECT_LE(part.size(), kXmlTextLimit);
  std::u16string text;
  ASSERT_TRUE(ReadOoxmlText(zip.data(), static_cast<uint32_t>(zip.size()), 37, text));
  EXPECT_EQ(text.substr(0, 17), u"Quarterly figures");
}

// Slide names are matched as a lookup by name matches them: letters in any case, the number as
// written without leading zeros, below 128, the first entry of a name.
TEST_F(ZipArchiveTest, SlidesJoinInNumberOrderWhileTheyFit) {
  ZipBuilder z;
  z.Add("ppt/slides/slide2.xml", "<a:t>second</a:t>");
  z.Add("ppt/slides/slide1.xml", "<a:t>first</a:t>");
  z.Add("ppt/slides/slide3.xml", "<a:t>" + std::string(0x4000, 'x') + "</a:t>");  // never fits
  z.Add("ppt/slides/slide10.xml", "<a:t>tenth</a:t>");
  z.Add("PPT/Slides/Slide4.XML", "<a:t>fourth</a:t>");
  z.Add("ppt/slides/slide05.xml", "<a:t>padded</a:t>");
  z.Add("ppt/slides/slide128.xml", "<a:t>beyond</a:t>");
  z.Add("ppt/slides/slide1.xml", "<a:t>again</a:t>");
  z.Add("ppt/slides/slide0.xml", "<a:t>zeroth</a:t>");
  z.Add("ppt/slides/slide6.xml.rels", "<a:t>relations</a:t>");
  z.Add("pad", std::string(600, ' '));
  const std::vector<uint8_t> zip = z.Finish();
  std::u16string text;
  ASSERT_TRUE(ReadOoxmlText(zip.data(), static_cast<uint32_t>(zip.size()), 89, text));
  EXPECT_EQ(text, u"zerothfirstsecondfourthtenth");
}

// A document made by python-docx: author, last editor and dates as exiftool reads them, and the
// carved name built from them.
TEST_F(ZipArchiveTest, PythonDocxDocumentIsNamedByEditorDateAndText) {
  if (!Make(std::string(kPython) + " -c \"import docx, datetime\n"
            "d = docx.Document()\n"
            "d.add_paragraph('Quarterly report for the third quarter of the year, with figures')\n"
            "p = d.core_properties\n"
            "p.author = 'Ann Author'; p.last_modified_by = 'Bob Editor'\n"
            "p.created = datetime.datetime(2022, 8, 1, 10, 0, 0)\n"
            "p.modified = datetime.datetime(2022, 8, 10, 11, 30, 0)\n"
            "d.save('report.docx')\""))
    GTEST_SKIP() << "python3-docx missing";
  const std::vector<uint8_t> file = ReadAll(Path("report.docx"));
  std::vector<uint8_t> block;
  CarveItem item = CheckAsHit(file, &block);
  ASSERT_EQ(item.result, kCarveSizeKnown);
  EXPECT_EQ(item.type, 37u);
  ASSERT_NE(item.extra, nullptr);
  std::u16string name;
  ASSERT_TRUE(BuildCarvedName(item.type, name, 0x1234, static_cast<const CarvedFileInfo*>(item.extra)));
  EXPECT_EQ(name, u"Bob Editor__2022-08-10__Quarterly report for the third quarter of the ye__1234.docx");
  FreeMem(item.extra);
}

TEST_F(ZipArchiveTest, OpenpyxlWorkbookNamesItsAuthor) {
  if (!Make(std::string(kPython) + " -c \"import openpyxl\n"
            "w = openpyxl.Workbook(); w.active['A1'] = 'Totals per region'\n"
            "w.properties.creator = 'Bob Editor'\n"
            "w.save('book.xlsx')\""))
    GTEST_SKIP() << "python3-openpyxl missing";
  const std::vector<uint8_t> file = ReadAll(Path("book.xlsx"));
  const DocumentFacts facts = CorePropsOf(file, kTypeXlsx);
  EXPECT_EQ(facts.author, u"Bob Editor");
  EXPECT_FALSE(facts.created.empty());
}

// The listing names the entries bsdtar names, except those without data; a stored entry shows
// 100 % and four blanks.
TEST_F(ZipArchiveTest, ListingAgreesWithBsdtar) {
  if (!Make("seq 1 5000 > s.txt && head -c 3000 /dev/urandom > r.bin && : > empty && mkdir d && "
            "echo x > d/n.txt && zip -q -X l.zip s.txt empty d d/n.txt && zip -q -X -0 l.zip r.bin"))
    GTEST_SKIP() << "no zip";
  const std::vector<uint8_t> zip = ReadAll(Path("l.zip"));
  std::u16string text;
  ASSERT_TRUE(BuildZipDetail(zip.data(), static_cast<uint32_t>(zip.size()), text));
  EXPECT_EQ(text.rfind(u"Ratio Date Time Name\r\n", 0), 0u);
  EXPECT_NE(text.find(u"100%    "), std::u16string::npos);
  EXPECT_NE(text.find(u"   r.bin\r\n"), std::u16string::npos);
  EXPECT_EQ(text.find(u"empty"), std::u16string::npos);
  int code = -1;
  const std::string listed = RunShellCommand("bsdtar -tf '" + Path("l.zip").string() + "'", &code);
  if (code != 0) return;
  for (const char* name : {"s.txt", "d/n.txt", "r.bin"}) {
    EXPECT_NE(listed.find(name), std::string::npos);
    EXPECT_NE(text.find(U16(std::string("   ") + name + "\r\n")), std::u16string::npos) << name;
  }
}

TEST_F(ZipArchiveTest, LongListingIsCut) {
  ZipBuilder z;
  for (int i = 0; i < 400; ++i) z.Add("folder/a-rather-long-entry-name-" + std::to_string(i) + ".txt", "data");
  const std::vector<uint8_t> zip = z.Finish();
  std::u16string text;
  ASSERT_TRUE(BuildZipDetail(zip.data(), static_cast<uint32_t>(zip.size()), text));
  EXPECT_EQ(text.size(), 8192u);
  std::vector<uint8_t> junk(4096, 0x33);
  EXPECT_FALSE(BuildZipDetail(junk.data(), static_cast<uint32_t>(junk.size()), text));
}

// Hostile bytes: random and mutated archives never read outside their data.
TEST_F(ZipArchiveTest, FuzzWalksAndReadersOnMutatedArchives) {
  ZipBuilder z;
  z.Add("word/_rels/document.xml.rels", "<r/>");
  z.Add("word/document.xml", "<w:t>Some text here</w:t>");
  z.Add("docProps/core.xml", CoreXml("<dc:creator>A</dc:creator>"));
  z.Add("pad", std::string(500, 'p'));
  const std::vector<uint8_t> base = z.Finish();
  // Every walk and reader over one input; none may read outside it or grow its text past the cap.
  HitBlock block;
  auto walkAll = [&block](const std::vector<uint8_t>& m) {
    CarveItem item = block.Check(m);
    FreeMem(item.extra);
    IsCompleteZip(m.data(), m.size());
    std::u16string text;
    ReadOoxmlText(m.data(), static_cast<uint32_t>(m.size()), 37, text);
    EXPECT_LE(text.size(), kPreviewTextUnits);
    CorePropsOf(m, kTypeDocx);
    BuildZipDetail(m.data(), static_cast<uint32_t>(m.size()), text);
    EXPECT_LE(text.size(), kListingUnits);
  };
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> m = base;
    const int edits = 1 + static_cast<int>(next() % 8);
    for (int e = 0; e < edits; ++e) m[next() % m.size()] = static_cast<uint8_t>(next() >> 8);
    m.erase(m.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(next() % 64, m.size())), m.end());
    walkAll(m);
  }
  // Then mutations of every kind (bytes, 00/FF, bit flips, cuts) for a brief while, or for
  // UNEARTH_FUZZ_SECONDS in the long runs made by hand.
  const uint64_t runs = video_test::FuzzFor(std::chrono::milliseconds(400), base, walkAll);
  EXPECT_GT(runs, 0u);
}

#ifdef UNEARTH_PROBE
// The probe prints what the deep scan takes from a document: type, size, preview text, document
// info and the carved name; types without readers say so.
TEST_F(ZipArchiveTest, ProbeTextShowsTypeInfoAndName) {
  const std::string docx = "/usr/share/forensics-samples/original-files/text1/a-text.docx";
  if (!fs::exists(docx)) GTEST_SKIP() << "forensics-samples-files missing";
  int code = -1;
  const std::string out = RunShellCommand("TZ=UTC " UNEARTH_PROBE " text '" + docx + "'", &code);
  EXPECT_EQ(code, 0) << out;
  for (const char* line : {"type: 37\n", "checker: 5 size 4385\n", "P: Eriberto Mota\n", "Q: 2020-09-11\n",
                           "content: This is a text from LibreOffice Writer...A test \n",
                           "name: Eriberto Mota__2020-09-11__This is a text from LibreOffice Writer...A test __0.docx\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  ZipBuilder z;
  z.Add("a.txt", std::string(2000, 'a'));
  const std::vector<uint8_t> zip = z.Finish();
  std::ofstream(Path("plain.zip"), std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
  const std::string plain = RunShellCommand(UNEARTH_PROBE " text '" + Path("plain.zip").string() + "'", &code);
  EXPECT_NE(plain.find("type: 61\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("   a.txt\r\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("info: no reader for type 61\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("name: 0.zip\n"), std::string::npos) << plain;
}
#endif

}  // namespace
