// The document readers of compound files: Word pieces, Excel sheet names and shared strings
// (CONTINUE records included, against python3-xlrd), summary properties (against exiftool's values
// of real files), and short fuzz loops of the checker and the readers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>
#include <iterator>

#include "Base/CheckedHeap.h"
#include "Base/TextConvert.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Ole2/Ole2Builder.h"
#include "Carve/Formats/Ole2Compound.h"
#include "Carve/VideoTestSupport.h"
#include "FoundFiles/FileTypeIds.h"

using namespace ole2_test;

namespace {

void PutLe32(Bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  StoreLe32(&b[b.size() - 4], v);
}
void PutLe16(Bytes& b, uint16_t v) {
  b.resize(b.size() + 2);
  StoreLe16(&b[b.size() - 2], v);
}

struct Piece {
  std::u16string text;
  bool compressed;
};

// A Word document whose text is the pieces in order: the WordDocument stream holds the characters
// from byte 1024 on, the 1Table stream the piece table at fcClx.
std::vector<Stream> WordStreams(const std::vector<Piece>& pieces, uint32_t fcClx = 0) {
  Bytes word(1024, 0);
  Bytes plc;
  Bytes descriptors;
  uint32_t cp = 0;
  PutLe32(plc, cp);
  for (const Piece& p : pieces) {
    const auto at = static_cast<uint32_t>(word.size());
    for (char16_t c : p.text) {
      if (p.compressed) {
        word.push_back(static_cast<uint8_t>(c));
      } else {
        PutLe16(word, c);
      }
    }
    cp += static_cast<uint32_t>(p.text.size());
    PutLe32(plc, cp);
    PutLe16(descriptors, 0);
    PutLe32(descriptors, p.compressed ? (at * 2) | 0x40000000u : at);
    PutLe16(descriptors, 0);
  }
  StoreLe32(&word[418], fcClx);
  Bytes table(fcClx, 0);
  table.push_back(2);
  PutLe32(table, static_cast<uint32_t>(plc.size() + descriptors.size()));
  table.insert(table.end(), plc.begin(), plc.end());
  table.insert(table.end(), descriptors.begin(), descriptors.end());
  return {{"WordDocument", word}, {"1Table", table}};
}

bool WordText(const Bytes& file, std::u16string& text) {
  return ReadWordText(file.data(), static_cast<uint32_t>(file.size()), text);
}

// BIFF8 records.
void Record(Bytes& s, uint16_t type, const Bytes& payload) {
  PutLe16(s, type);
  PutLe16(s, static_cast<uint16_t>(payload.size()));
  s.insert(s.end(), payload.begin(), payload.end());
}
Bytes Bof(uint16_t kind) {
  Bytes p;
  PutLe16(p, 0x0600);
  PutLe16(p, kind);
  p.resize(16, 0);
  return p;
}
Bytes BoundSheet(const std::string& name) {
  Bytes p(6, 0);
  p.push_back(static_cast<uint8_t>(name.size()));
  p.push_back(0);
  p.insert(p.end(), name.begin(), name.end());
  return p;
}
Bytes LabelSst(uint32_t index) {
  Bytes p(6, 0);
  PutLe32(p, index);
  return p;
}

std::string Utf8(const std::u16string& s) { return Utf16ToUtf8(s); }

class Ole2Documents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    RegisterOle2Format();
  }
};

// The metadata of a compound document as the scan reads it to name the carved file.
DocumentFacts FactsOf(const Bytes& bytes) {
  DocumentReading reading;
  ReadDocument(bytes.data(), kTypeDoc, static_cast<uint32_t>(bytes.size()), false, reading);
  return reading.facts;
}

}  // namespace

TEST_F(Ole2Documents, WordPieces) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    const char16_t* text;
  };
  const Case cases[] = {
      {"8-bit piece ending in a carriage return", {{u"Hello world\r", true}}, u"Hello world\r\n"},
      {"UTF-16 and 8-bit pieces in order", {{u"Grüße ", false}, {u"caf\u00e9\r\r\rend", true}},
       u"Grüße café\r\nend"},
      {"control characters become blanks", {{u"a\x01" u"b\tc\x0b" u"d\ne", true}}, u"a b\tc d\ne"},
      // A table row: each cell ends with a cell mark, the row with one more.
      {"table cells by tabs, rows by lines", {{u"Item\x07" u"Amount\x07\x07" u"Rent\x07" u"1200\x07\x07" u"after\r", true}},
       u"Item\tAmount\r\nRent\t1200\r\nafter\r\n"},
  };
  for (const Case& c : cases) {
    const Image image = BuildOle2(WordStreams(c.pieces));
    std::u16string text;
    ASSERT_TRUE(WordText(image.bytes, text)) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST_F(Ole2Documents, WordRefusals) {
  const Image good = BuildOle2(WordStreams({{u"Some text\r", true}}));
  std::u16string text;
  ASSERT_TRUE(WordText(good.bytes, text));
  // 1023 bytes: too short to be a document.
  EXPECT_FALSE(ReadWordText(good.bytes.data(), 1023, text));
  // A piece table longer than its stream, one whose positions go backwards, one whose
  // characters lie beyond the WordDocument stream.
  {
    std::vector<Stream> streams = WordStreams({{u"Some text\r", true}});
    StoreLe32(&streams[1].bytes[1], 0x7FFFFFF0);
    EXPECT_FALSE(WordText(BuildOle2(streams).bytes, text));
  }
  {
    std::vector<Stream> streams = WordStreams({{u"abc", true}, {u"def", true}});
    StoreLe32(&streams[1].bytes[5 + 4], 10);  // positions 0, 10, 6
    EXPECT_FALSE(WordText(BuildOle2(streams).bytes, text));
  }
  {
    std::vector<Stream> streams = WordStreams({{u"abc", true}});
    StoreLe32(&streams[1].bytes[5 + 8 + 2], 0x40000000u | 0x3FFFFFFF);
    EXPECT_FALSE(WordText(BuildOle2(streams).bytes, text));
  }
  // No text at all.
  EXPECT_FALSE(WordText(BuildOle2(WordStreams({{u"", true}})).bytes, text));
}

TEST_F(Ole2Documents, WordTextIsCutNearSixteenKilobytes) {
  const std::u16string big(20000, u'w');
  const Image image = BuildOle2(WordStreams({{u"start ", true}, {big, false}, {u"never", true}}));
  std::u16string text;
  ASSERT_TRUE(WordText(image.bytes, text));
  EXPECT_EQ(text.size(), 16384u);  // the buffer's 32768 bytes
  EXPECT_EQ(text.substr(0, 7), u"start w");
}

TEST_F(Ole2Documents, ExcelSheetsAndCellsInRecordOrder) {
  Bytes book;
  Record(book, 0x0809, Bof(5));
  Record(book, 0x0085, BoundSheet("Sheet1"));
  Record(book, 0x0085, BoundSheet("Sheet2"));
  Bytes sst;
  PutLe32(sst, 1);
  PutLe32(sst, 1);
  PutLe16(sst, 5);
  sst.push_back(0);
  for (char c : std::string("hello")) sst.push_back(static_cast<uint8_t>(c));
  Record(book, 0x00FC, sst);
  Record(book, 0x000A, {});
  Record(book, 0x0809, Bof(16));
  Record(book, 0x00FD, LabelSst(0));
  Record(book, 0x00FD, LabelSst(7));  // not in the table: no text
  // The numbers of cells: a double (row 0, column 2), an RK integer, an RK of hundredths, and a
  // MULRK of two (row 2 from column 1), a boolean, a cached formula result.
  auto cell = [](uint16_t row, uint16_t column) {
    Bytes p;
    PutLe16(p, row);
    PutLe16(p, column);
    PutLe16(p, 0);  // format
    return p;
  };
  Bytes number = cell(0, 2);
  const double figure = 1200.5;
  uint64_t bits = 0;
  std::memcpy(&bits, &figure, sizeof bits);
  PutLe32(number, static_cast<uint32_t>(bits));
  PutLe32(number, static_cast<uint32_t>(bits >> 32));
  Record(book, 0x0203, number);
  Bytes rk = cell(1, 0);
  PutLe32(rk, 42u << 2 | 2);
  Record(book, 0x027E, rk);
  Bytes mulrk = cell(2, 1);
  mulrk.resize(4);  // row and first column, then (format, RK) pairs and the last column
  for (uint32_t value : {7u << 2 | 2, 325u << 2 | 3}) {
    PutLe16(mulrk, 0);
    PutLe32(mulrk, value);
  }
  PutLe16(mulrk, 2);
  Record(book, 0x00BD, mulrk);
  Bytes boolean = cell(3, 0);
  boolean.push_back(1);
  boolean.push_back(0);
  Record(book, 0x0205, boolean);
  Bytes formula = cell(3, 1);
  PutLe32(formula, static_cast<uint32_t>(bits));
  PutLe32(formula, static_cast<uint32_t>(bits >> 32));
  formula.resize(20, 0);
  Record(book, 0x0006, formula);
  Record(book, 0x000A, {});
  Record(book, 0x0809, Bof(16));  // an empty sheet adds nothing
  Record(book, 0x000A, {});
  const Image image = BuildOle2({{"Workbook", book}});
  std::u16string text;
  ASSERT_TRUE(ReadExcelText(image.bytes.data(), static_cast<uint32_t>(image.bytes.size()), 0x4000, text));
  EXPECT_EQ(Utf8(text), "hello\t\t1200.5\r\n42\r\n\t7\t3.25\r\nTRUE\t1200.5\r\n");

  // A record that leaves the stream ends everything.
  Bytes cut = book;
  StoreLe16(&cut[cut.size() - 2], 400);
  const Image broken = BuildOle2({{"Workbook", cut}});
  EXPECT_FALSE(ReadExcelText(broken.bytes.data(), static_cast<uint32_t>(broken.bytes.size()), 0x4000, text));
}

TEST_F(Ole2Documents, ExcelSharedStringsAcrossContinueRecords) {
  const char* python = "/usr/bin/python3";
  if (std::system((std::string(python) + " -c 'import xlwt, xlrd' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "python3-xlwt or python3-xlrd is not installed";
  const auto dir = std::filesystem::temp_directory_path() / ("ole2-xls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string command = std::string(python) + " " UNEARTH_SOURCE_DIR "/tests/fixtures/mkxls.py " +
                              (dir / "b.xls").string() + " " + (dir / "b.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  const Bytes file = ReadFile(dir / "b.xls");
  std::ifstream listing(dir / "b.txt", std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(listing)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);

  std::u16string text;
  ASSERT_TRUE(ReadExcelText(file.data(), static_cast<uint32_t>(file.size()), 0x100000, text));
  EXPECT_EQ(Utf8(text), expected);
  // The preview's limit stops the reading soon after 0x4000 characters.
  ASSERT_TRUE(ReadExcelText(file.data(), static_cast<uint32_t>(file.size()), 0x4000, text));
  EXPECT_GT(text.size(), 0x4000u);
  EXPECT_LT(text.size(), 0x4000u + 200);
  EXPECT_EQ(Utf8(text), expected.substr(0, Utf8(text).size()));
}

TEST_F(Ole2Documents, SummaryPropertiesByTheirCodePage) {
  const Bytes summary = PropertySet({
      {4, Text8Property("\xC8\xE2\xE0\xED")},        // windows-1251
      {1, ShortProperty(1251)},                        // after the text it decodes
      {8, Text8Property("Bob Editor")},
      {12, FileTimeProperty(128622749400000000ULL)},   // 2008-08-03 22:09:00 UTC
      {13, FileTimeProperty(0)},                       // never saved: no text
  });
  // The document summary set comes first and ends with the same name.
  const Bytes other = PropertySet({{4, Text8Property("wrong")}});
  const Image image = BuildOle2({{"\x05" "DocumentSummaryInformation", other},
                                 {"\x05SummaryInformation", summary},
                                 {"WordDocument", Bytes(1200, 0)}});
  const DocumentFacts facts = FactsOf(image.bytes);
  EXPECT_EQ(facts.author, u"Иван");
  EXPECT_EQ(facts.lastModifiedBy, u"Bob Editor");
  EXPECT_EQ(facts.created, u"2008-08-03 22:09:00");
  EXPECT_EQ(facts.modified, u"");

  // A text length out of range ends its section.
  Bytes damaged = PropertySet({{8, Text8Property("Kept")}, {4, Text8Property("x")}});
  StoreLe32(&damaged[48 + 8 + 16 + 16 + 4], 300);  // the second value's length
  const Image second = BuildOle2({{"\x05SummaryInformation", damaged}, {"WordDocument", Bytes(1200, 0)}});
  const DocumentFacts kept = FactsOf(second.bytes);
  EXPECT_EQ(kept.lastModifiedBy, u"Kept");
  EXPECT_EQ(kept.author, u"");
}

TEST_F(Ole2Documents, RealDocumentsAgreeWithExiftool) {
  struct Case {
    const char* path;
    const char16_t* author;
    const char16_t* lastAuthor;
    const char16_t* created;
    const char16_t* modified;
  };
  const Case cases[] = {
      {"/usr/share/clamav-testfiles/clam.ole.doc", u"acab", u"acab", u"2008-08-03 22:09:00", u"2008-08-03 22:09:00"},
      // Four blanks, which exiftool shows as nothing (the carved name drops leading blanks).
      {"/usr/share/clamav-testfiles/clam.ppt", u"    ", u"    ", u"2008-06-03 16:23:50", u"2008-06-03 16:26:29"},
      {"/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/xls.xls", u"Microsoft Office User",
       u"Microsoft Office User", u"2018-08-17 05:35:41", u"2018-08-17 05:36:12"},
      {"/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/ppt.ppt", u"Microsoft Office User",
       u"Microsoft Office User", u"2018-08-17 05:37:26", u"2018-08-17 05:47:32"},
  };
  int seen = 0;
  for (const Case& c : cases) {
    if (!std::filesystem::exists(c.path)) continue;
    ++seen;
    const Bytes file = ReadFile(c.path);
    const DocumentFacts facts = FactsOf(file);
    EXPECT_EQ(facts.author, c.author) << c.path;
    EXPECT_EQ(facts.lastModifiedBy, c.lastAuthor) << c.path;
    EXPECT_EQ(facts.created, c.created) << c.path;
    EXPECT_EQ(facts.modified, c.modified) << c.path;
  }
  if (seen == 0) GTEST_SKIP() << "clamav-testfiles and the mimetype test data are not installed";
}

TEST_F(Ole2Documents, RealDocumentText) {
  const char* doc = "/usr/share/clamav-testfiles/clam.ole.doc";
  const char* xls = "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/xls.xls";
  if (!std::filesystem::exists(doc) || !std::filesystem::exists(xls)) GTEST_SKIP() << "test documents not installed";
  std::u16string text;
  const Bytes word = ReadFile(doc);
  ASSERT_TRUE(ReadWordText(word.data(), static_cast<uint32_t>(word.size()), text));
  EXPECT_NE(text.find(u"EMBED Package"), std::u16string::npos) << Utf8(text);
  const Bytes book = ReadFile(xls);
  // A workbook of one empty sheet shows its name.
  ASSERT_TRUE(ReadExcelText(book.data(), static_cast<uint32_t>(book.size()), 0x4000, text));
  EXPECT_EQ(text, u"Sheet1");
}

// ---- Fuzz loops (brief here; UNEARTH_FUZZ_SECONDS=300 makes the long runs) ----

TEST_F(Ole2Documents, FuzzCheckerAndReaders) {
  std::vector<Stream> streams = WordStreams({{u"Fuzzed words\r", true}, {u"und mehr", false}});
  streams.push_back({"\x05SummaryInformation", PropertySet({{1, ShortProperty(1252)},
                                                             {4, Text8Property("Author")},
                                                             {12, FileTimeProperty(128622749400000000ULL)}})});
  Bytes book;
  Record(book, 0x0809, Bof(5));
  Record(book, 0x0085, BoundSheet("S"));
  Bytes sst;
  PutLe32(sst, 2);
  PutLe32(sst, 2);
  for (const char* s : {"one", "two"}) {
    PutLe16(sst, static_cast<uint16_t>(std::strlen(s)));
    sst.push_back(0);
    sst.insert(sst.end(), s, s + std::strlen(s));
  }
  Record(book, 0x00FC, sst);
  Record(book, 0x000A, {});
  Record(book, 0x0809, Bof(16));
  Record(book, 0x00FD, LabelSst(1));
  Record(book, 0x000A, {});
  streams.push_back({"Workbook", book});
  streams.push_back({"Big", Bytes(5000, 0x33)});
  const Bytes seed = BuildOle2(streams).bytes;
  RegisterOle2Format();
  const uint64_t runs = video_test::FuzzFor(std::chrono::milliseconds(600), seed, [](const Bytes& in) {
    // The checker as the scan calls it: the file from sector 10 of whole sectors of data.
    Bytes padded(10 * 512, 0);
    padded.insert(padded.end(), in.begin(), in.end());
    padded.resize((padded.size() + 511) / 512 * 512, 0);
    CarveItem item;
    item.type = 36;
    item.start = 10;
    if (GetOle2FileSize(item, padded.data(), static_cast<uint32_t>(padded.size()), 0) == kCarveSizeKnown)
      FreeMem(item.extra);
    std::u16string text;
    ReadWordText(in.data(), static_cast<uint32_t>(in.size()), text);
    ReadExcelText(in.data(), static_cast<uint32_t>(in.size()), 0x4000, text);
    FactsOf(in);
  });
  EXPECT_GT(runs, 0u);
}
