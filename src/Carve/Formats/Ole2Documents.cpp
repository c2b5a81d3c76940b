// The documents inside compound files: the text of Word and Excel files and the summary properties
// every Office binary file carries. Each reader opens the compound file afresh from the bytes it
// is given and keeps nothing between calls (the preview worker calls them beside the scan).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "Base/AnsiText.h"
#include "Carve/Formats/FormatRegistrations.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Formats/FileCheckers.h"
#include "Carve/Formats/Ole2Compound.h"
#include "Carve/Formats/OoxmlText.h"
#include "DiskAccess/LeBytes.h"
#include "FoundFiles/FileTypeIds.h"

using ole2::Ole2File;

namespace {

constexpr uint32_t kMinimumDocument = 1024;

bool OpenDocument(const uint8_t* data, uint32_t length, Ole2File& file) {
  if (!data || length < kMinimumDocument) return false;
  return ole2::OpenOle2(ole2::Bytes(data, length), file);
}

// ---- Word ----

constexpr size_t kFibClxOffset = 418;     // fcClx in the WordDocument stream
constexpr size_t kWordTextUnits = 16384;  // the text buffer: 32768 bytes
constexpr size_t kWordTextEnough = 0x3FFF / 2;
constexpr uint8_t kClxPrc = 1;
constexpr uint8_t kClxPcdt = 2;
constexpr uint32_t kCompressedPiece = 0x40000000;
constexpr uint32_t kPieceOffsetMask = 0x3FFFFFFF;

// The piece table of the Clx at `at` in the table stream: the character positions and the file
// positions of the pieces. False when it does not lie inside the stream, has no piece, or its
// positions go backwards.
bool ReadPieceTable(const std::vector<uint8_t>& table, uint64_t at, std::vector<uint32_t>& positions,
                    std::vector<uint32_t>& fcs) {
  // Property modifiers may come first: a type byte 1 and a 16-bit length each.
  while (at < table.size() && table[at] == kClxPrc) {
    if (table.size() - at < 3) return false;
    at += 3 + LoadLe16(&table[at + 1]);
  }
  if (at >= table.size() || table[at] != kClxPcdt || table.size() - at < 5) return false;
  const uint64_t lcb = LoadLe32(&table[at + 1]);
  at += 5;
  if (lcb < 16 || lcb > table.size() - at) return false;
  const uint64_t n = (lcb - 4) / 12;
  positions.resize(n + 1);
  for (uint64_t i = 0; i <= n; ++i) {
    positions[i] = LoadLe32(&table[at + 4 * i]);
    if (i > 0 && positions[i] < positions[i - 1]) return false;
  }
  fcs.resize(n);
  const uint64_t descriptors = at + 4 * (n + 1);
  for (uint64_t i = 0; i < n; ++i) fcs[i] = LoadLe32(&table[descriptors + 8 * i + 2]);
  return true;
}

constexpr char16_t kWordCellMark = 7;

// Control characters but tab, line feed and carriage return become blanks; a run of carriage
// returns becomes one CR LF. Laid out (a preview), a table's cell mark (7) ends its cell with a
// tab, and the row's own mark after it ends the row with CR LF.
std::u16string NormaliseWordText(const std::u16string& raw, bool laidOut) {
  std::u16string out;
  out.reserve(raw.size() + raw.size() / 8);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char16_t c = raw[i];
    if (c == u'\r') {
      while (i + 1 < raw.size() && raw[i + 1] == u'\r') ++i;
      out += u"\r\n";
    } else if (c == kWordCellMark && laidOut) {
      if (i > 0 && raw[i - 1] == kWordCellMark && !out.empty() && out.back() == u'\t') {
        out.back() = u'\r';
        out += u'\n';
      } else {
        out += u'\t';
      }
    } else if (c < 32 && c != u'\t' && c != u'\n') {
      out += u' ';
    } else {
      out += c;
    }
  }
  return out;
}

// ---- Excel (BIFF8) ----

constexpr uint16_t kBof = 0x0809;
constexpr uint16_t kEof = 0x000A;
constexpr uint16_t kBoundSheet = 0x0085;
constexpr uint16_t kSst = 0x00FC;
constexpr uint16_t kContinue = 0x003C;
constexpr uint16_t kLabelSst = 0x00FD;
constexpr uint16_t kNumber = 0x0203;
constexpr uint16_t kRk = 0x027E;
constexpr uint16_t kMulRk = 0x00BD;
constexpr uint16_t kLabel = 0x0204;
constexpr uint16_t kBoolErr = 0x0205;
constexpr uint16_t kFormula = 0x0006;
constexpr uint16_t kFormulaString = 0x0207;
constexpr uint16_t kGlobalsSubstream = 5;
constexpr uint16_t kWorksheetSubstream = 16;
constexpr size_t kKeptUtf16Characters = 512;
constexpr size_t kKept8BitCharacters = 1024;
// A shared-string table holds no more than this (a text cell per string of a 64 MiB stream would
// be far fewer): beyond it strings are not kept, and cells that name them give no text.
constexpr size_t kMaxSharedStrings = size_t{1} << 22;
constexpr size_t kMaxSharedUnits = size_t{1} << 24;

struct Record {
  uint16_t type = 0;
  size_t payload = 0;  // offset of the payload in the stream
  size_t length = 0;
};

// The record at `at`; false when its header or payload leaves the stream.
bool RecordAt(const std::vector<uint8_t>& s, size_t at, Record& r) {
  if (at > s.size() || s.size() - at < 4) return false;
  r.type = LoadLe16(&s[at]);
  r.length = LoadLe16(&s[at + 2]);
  r.payload = at + 4;
  return r.length <= s.size() - r.payload;
}

// BIFF8 strings store either UTF-16 units or only their low bytes.
void AppendCharacters(std::u16string& out, const uint8_t* p, size_t count, bool utf16) {
  for (size_t i = 0; i < count; ++i)
    out += utf16 ? static_cast<char16_t>(LoadLe16(p + 2 * i)) : static_cast<char16_t>(p[i]);
}

// The shared strings: one buffer of units and where each string lies in it.
struct SharedStrings {
  std::u16string units;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  std::u16string_view At(size_t i) const {
    return std::u16string_view(units).substr(spans[i].first, spans[i].second);
  }
};

// The SST payload and its CONTINUE records as one sequence of segments. A string's characters
// may go on in the next segment, which then starts with a new flags byte (bit 0: UTF-16); its
// other parts continue without one.
class SegmentReader {
 public:
  SegmentReader(const std::vector<uint8_t>& stream, std::vector<Record> segments)
      : s_(stream), segments_(std::move(segments)) {}

  bool AtEnd() {
    SkipEmpty();
    return index_ >= segments_.size();
  }
  // Bytes that may cross a segment boundary.
  bool Read(uint8_t* out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (AtEnd()) return false;
      out[i] = s_[segments_[index_].payload + pos_++];
    }
    return true;
  }
  bool Skip(uint64_t count) {
    while (count > 0) {
      if (AtEnd()) return false;
      const uint64_t step = std::min<uint64_t>(count, Left());
      pos_ += step;
      count -= step;
    }
    return true;
  }
  // `count` characters, at most `keep` of them kept in `out`.
  bool Characters(size_t count, bool utf16, size_t keep, std::u16string& out) {
    while (count > 0) {
      if (Left() == 0) {
        if (!NextSegment()) return false;
        uint8_t flags = 0;
        if (!Read(&flags, 1)) return false;
        utf16 = (flags & 1) != 0;
      }
      const size_t width = utf16 ? 2 : 1;
      const size_t take = std::min<size_t>(count, Left() / width);
      if (take == 0) return false;  // half a UTF-16 unit at a segment's end
      const uint8_t* p = &s_[segments_[index_].payload + pos_];
      const size_t room = keep > out.size() ? keep - out.size() : 0;
      AppendCharacters(out, p, std::min(take, room), utf16);
      pos_ += take * width;
      count -= take;
    }
    return true;
  }

 private:
  size_t Left() const { return index_ < segments_.size() ? segments_[index_].length - pos_ : 0; }
  bool NextSegment() {
    if (index_ >= segments_.size()) return false;
    ++index_;
    pos_ = 0;
    return index_ < segments_.size();
  }
  void SkipEmpty() {
    while (index_ < segments_.size() && pos_ >= segments_[index_].length) NextSegment();
  }

  const std::vector<uint8_t>& s_;
  std::vector<Record> segments_;
  size_t index_ = 0;
  size_t pos_ = 0;
};

// Reads the SST record (with the CONTINUE records after it) at `sst`.
void ReadSharedStrings(const std::vector<uint8_t>& s, const Record& sst, SharedStrings& table) {
  if (sst.length < 8) return;
  const uint32_t unique = LoadLe32(&s[sst.payload + 4]);
  std::vector<Record> segments{{kSst, sst.payload + 8, sst.length - 8}};
  Record next;
  for (size_t at = sst.payload + sst.length; RecordAt(s, at, next) && next.type == kContinue;
       at = next.payload + next.length)
    segments.push_back(next);
  SegmentReader reader(s, std::move(segments));
  std::u16string text;
  for (uint32_t i = 0; i < unique && table.spans.size() < kMaxSharedStrings; ++i) {
    uint8_t header[3];
    if (reader.AtEnd() || !reader.Read(header, 3)) return;
    const uint16_t count = LoadLe16(header);
    const uint8_t flags = header[2];
    uint8_t word[4];
    uint64_t trailing = 0;
    if (flags & 8) {
      if (!reader.Read(word, 2)) return;
      trailing += uint64_t{LoadLe16(word)} * 4;
    }
    if (flags & 4) {
      if (!reader.Read(word, 4)) return;
      trailing += LoadLe32(word);
    }
    const bool utf16 = (flags & 1) != 0;
    text.clear();
    if (!reader.Characters(count, utf16, utf16 ? kKeptUtf16Characters : kKept8BitCharacters, text)) return;
    if (table.units.size() + text.size() > kMaxSharedUnits) return;
    table.spans.emplace_back(static_cast<uint32_t>(table.units.size()), static_cast<uint32_t>(text.size()));
    table.units += text;
    if (!reader.Skip(trailing)) return;
  }
}

void AppendSeparated(std::u16string& text, std::u16string_view part) {
  text += u" | ";
  text += part;
}

// The records of one substream, [from, to): sheet names, the shared strings and text cells.
void ReadSubstream(const std::vector<uint8_t>& s, size_t from, size_t to, uint32_t limit, SharedStrings& table,
                   std::u16string& text) {
  Record r;
  for (size_t at = from; at < to && RecordAt(s, at, r); at = r.payload + r.length) {
    if (text.size() > limit) return;
    const uint8_t* p = &s[r.payload];
    if (r.type == kBoundSheet && r.length >= 8) {
      const bool utf16 = (p[7] & 1) != 0;
      const size_t count = std::min<size_t>(p[6], (r.length - 8) / (utf16 ? 2 : 1));
      std::u16string name;
      AppendCharacters(name, p + 8, count, utf16);
      if (text.empty())
        text = name;
      else
        AppendSeparated(text, name);
    } else if (r.type == kSst) {
      table = SharedStrings{};
      ReadSharedStrings(s, r, table);
    } else if (r.type == kLabelSst && r.length >= 10) {
      const uint32_t index = LoadLe32(p + 6);
      if (index < table.spans.size()) AppendSeparated(text, table.At(index));
    }
  }
}

// A number as a spreadsheet shows it without a format: up to 15 significant digits.
std::u16string NumberText(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return std::u16string(buffer, buffer + std::strlen(buffer));
}

// An RK number: 30 bits of a double's high word or of a signed integer, perhaps divided by 100.
double RkValue(uint32_t rk) {
  double value = 0;
  if (rk & 2) {
    value = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    const uint64_t bits = uint64_t{rk & 0xFFFFFFFCu} << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 1) ? value / 100 : value;
}

// One worksheet's cells laid out for a preview: a line per row, the cells in their columns
// separated by tabs (records come in row order), numbers, booleans and formula results shown.
class SheetLayout {
 public:
  explicit SheetLayout(std::u16string& text) : text_(text) {}
  void Put(uint32_t row, uint32_t column, std::u16string_view value) {
    if (value.empty()) return;
    if (!started_ || row != row_) {
      if (started_) text_ += u"\r\n";
      started_ = true;
      row_ = row;
      text_.append(std::min(column, kMaxTabsBetweenCells), u'\t');
    } else {
      text_.append(std::min(column > column_ ? column - column_ : 1, kMaxTabsBetweenCells), u'\t');
    }
    text_ += value;
    column_ = column;
  }
  void End() {
    if (started_) text_ += u"\r\n";
  }

 private:
  std::u16string& text_;
  bool started_ = false;
  uint32_t row_ = 0;
  uint32_t column_ = 0;
};

// The cells of a worksheet substream, [from, to).
void LayOutWorksheet(const std::vector<uint8_t>& s, size_t from, size_t to, uint32_t limit, const SharedStrings& table,
                     std::u16string& text) {
  SheetLayout sheet(text);
  Record r;
  // A formula whose result is a string: the STRING record after it holds the string.
  bool stringPending = false;
  uint32_t pendingRow = 0, pendingColumn = 0;
  for (size_t at = from; at < to && RecordAt(s, at, r) && text.size() <= limit; at = r.payload + r.length) {
    const uint8_t* p = &s[r.payload];
    const bool cell = r.length >= 6;
    const uint32_t row = cell ? LoadLe16(p) : 0, column = cell ? LoadLe16(p + 2) : 0;
    if (r.type == kFormulaString && stringPending && r.length >= 3) {
      const bool utf16 = (p[2] & 1) != 0;
      std::u16string value;
      AppendCharacters(value, p + 3, std::min<size_t>(LoadLe16(p), (r.length - 3) / (utf16 ? 2 : 1)), utf16);
      sheet.Put(pendingRow, pendingColumn, value);
    }
    stringPending = false;
    if (r.type == kLabelSst && r.length >= 10) {
      const uint32_t index = LoadLe32(p + 6);
      if (index < table.spans.size()) sheet.Put(row, column, table.At(index));
    } else if (r.type == kNumber && r.length >= 14) {
      double value = 0;
      std::memcpy(&value, p + 6, sizeof value);
      sheet.Put(row, column, NumberText(value));
    } else if (r.type == kRk && r.length >= 10) {
      sheet.Put(row, column, NumberText(RkValue(LoadLe32(p + 6))));
    } else if (r.type == kMulRk && r.length >= 6) {
      // Row, first column, (format, RK) for each column, last column.
      const size_t count = (r.length - 6) / 6;
      for (size_t i = 0; i < count; ++i)
        sheet.Put(row, column + static_cast<uint32_t>(i), NumberText(RkValue(LoadLe32(p + 4 + 6 * i + 2))));
    } else if (r.type == kLabel && r.length >= 9) {
      const bool utf16 = (p[8] & 1) != 0;
      std::u16string value;
      AppendCharacters(value, p + 9, std::min<size_t>(LoadLe16(p + 6), (r.length - 9) / (utf16 ? 2 : 1)), utf16);
      sheet.Put(row, column, value);
    } else if (r.type == kBoolErr && r.length >= 8 && p[7] == 0) {
      sheet.Put(row, column, p[6] ? u"TRUE" : u"FALSE");
    } else if (r.type == kFormula && r.length >= 14) {
      // The cached result: a double, or (top word FFFF) a string, boolean, error or nothing.
      if (LoadLe16(p + 12) != 0xFFFF) {
        double value = 0;
        std::memcpy(&value, p + 6, sizeof value);
        sheet.Put(row, column, NumberText(value));
      } else if (p[6] == 0) {
        stringPending = true;
        pendingRow = row;
        pendingColumn = column;
      } else if (p[6] == 1) {
        sheet.Put(row, column, p[8] ? u"TRUE" : u"FALSE");
      }
    }
  }
  sheet.End();
}

// ---- Summary information ----

constexpr uint32_t kPropertyCodePage = 1;
constexpr uint32_t kPropertyAuthor = 4;
constexpr uint32_t kPropertyLastAuthor = 8;
constexpr uint32_t kPropertyCreated = 12;
constexpr uint32_t kPropertySaved = 13;
constexpr uint32_t kTypeShort = 2;
constexpr uint32_t kTypeText8 = 30;
constexpr uint32_t kTypeText16 = 31;
constexpr uint32_t kTypeFileTime = 64;
constexpr uint32_t kMaxPropertyText = 255;

// A FILETIME as local "YYYY-MM-DD hh:mm:ss"; empty for 0 (never set) and for times the C
// library cannot convert.
std::u16string FileTimeText(uint64_t fileTime) {
  if (fileTime == 0) return {};
  const auto seconds = static_cast<time_t>(static_cast<int64_t>(fileTime / 10000000) - 11644473600LL);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return {};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::u16string(buffer, buffer + std::strlen(buffer));
}

struct PropertyEntry {
  uint32_t id = 0;
  size_t value = 0;  // offset of the value in the stream
};

// The property entries of the section at `section` whose values lie inside the stream.
std::vector<PropertyEntry> SectionEntries(const std::vector<uint8_t>& s, size_t section) {
  std::vector<PropertyEntry> entries;
  if (section > s.size() || s.size() - section < 8) return entries;
  const uint64_t count = std::min<uint64_t>(LoadLe32(&s[section + 4]), (s.size() - section - 8) / 8);
  for (uint64_t k = 0; k < count; ++k) {
    const size_t at = section + 8 + 8 * k;
    const uint64_t value = section + uint64_t{LoadLe32(&s[at + 4])};
    if (value > s.size() || s.size() - value < 8) continue;
    entries.push_back({LoadLe32(&s[at]), static_cast<size_t>(value)});
  }
  return entries;
}

void ReadSection(const std::vector<uint8_t>& s, size_t section, DocumentFacts& facts) {
  const std::vector<PropertyEntry> entries = SectionEntries(s, section);
  // 8-bit texts are in the code page the set declares; without one, in the installation's.
  uint32_t codePage = 0;
  for (const PropertyEntry& e : entries)
    if (e.id == kPropertyCodePage && LoadLe32(&s[e.value]) == kTypeShort) codePage = LoadLe16(&s[e.value + 4]);
  for (const PropertyEntry& e : entries) {
    const uint32_t type = LoadLe32(&s[e.value]);
    if (e.id == kPropertyAuthor || e.id == kPropertyLastAuthor) {
      if (type != kTypeText8 && type != kTypeText16) continue;
      const uint32_t length = LoadLe32(&s[e.value + 4]);
      if (length < 1 || length > kMaxPropertyText) return;
      const uint64_t bytes = uint64_t{length} * (type == kTypeText16 ? 2 : 1);
      if (s.size() - e.value - 8 < bytes) continue;
      const uint8_t* p = &s[e.value + 8];
      std::u16string value;
      if (type == kTypeText16) {
        for (uint32_t i = 0; i < length && LoadLe16(p + 2 * i) != 0; ++i) value += static_cast<char16_t>(LoadLe16(p + 2 * i));
      } else {
        value = codePage ? DecodeCodePageText(p, length, codePage) : DecodeAnsiText(p, length);
      }
      (e.id == kPropertyAuthor ? facts.author : facts.lastModifiedBy) = value;
    } else if ((e.id == kPropertyCreated || e.id == kPropertySaved) && type == kTypeFileTime) {
      if (s.size() - e.value < 12) continue;
      (e.id == kPropertyCreated ? facts.created : facts.modified) = FileTimeText(LoadLe64(&s[e.value + 4]));
    }
  }
}

// ---- The readers over an opened compound file ----

bool WordText(Ole2File& file, std::u16string& text, bool laidOut) {
  // The document stream holds far more than its text: it stays in place and only the pieces of
  // text are read from it.
  ole2::Ole2Stream word;
  std::vector<uint8_t> table;
  uint8_t clx[4];
  if (!ole2::LocateOle2Stream(file, u"WordDocument", word) ||
      !ole2::ReadOle2StreamBytes(file, word, kFibClxOffset, sizeof clx, clx))
    return false;
  if (!ole2::FindOle2Stream(file, u"1Table", table) && !ole2::FindOle2Stream(file, u"0Table", table)) return false;
  std::vector<uint32_t> positions;
  std::vector<uint32_t> fcs;
  if (!ReadPieceTable(table, LoadLe32(clx), positions, fcs)) return false;
  std::u16string raw;
  std::vector<uint8_t> piece;
  for (size_t i = 0; i < fcs.size(); ++i) {
    const uint64_t count = uint64_t{positions[i + 1]} - positions[i];
    const bool compressed = (fcs[i] & kCompressedPiece) != 0;
    const uint64_t at = compressed ? (fcs[i] & kPieceOffsetMask) / 2 : fcs[i] & kPieceOffsetMask;
    const uint64_t bytes = count * (compressed ? 1 : 2);
    if (at > word.size || word.size - at < bytes) break;
    const uint64_t room = kWordTextUnits - raw.size();
    const uint64_t taken = std::min(count, room);
    piece.resize(taken * (compressed ? 1 : 2));
    if (!ole2::ReadOle2StreamBytes(file, word, at, piece.size(), piece.data())) break;
    AppendCharacters(raw, piece.data(), taken, !compressed);
    if (count > room || raw.size() > kWordTextEnough) break;
  }
  if (raw.empty()) return false;
  text = NormaliseWordText(raw, laidOut);
  return true;
}

// Laid out (a preview): each worksheet's rows (LayOutWorksheet), a blank line between sheets; a
// workbook without cells shows its sheet names. Otherwise the sheet names and the strings of text
// cells, " | " between them.
bool ExcelText(Ole2File& file, uint32_t limit, std::u16string& text, bool laidOut) {
  std::vector<uint8_t> s;
  if (!ole2::FindOle2Stream(file, u"Workbook", s)) return false;
  SharedStrings table;
  Record bof;
  std::u16string names;
  for (size_t at = 0; RecordAt(s, at, bof) && bof.type == kBof && text.size() <= limit;) {
    // The substream ends at its EOF record.
    size_t end = bof.payload + bof.length;
    Record r;
    for (;;) {
      if (!RecordAt(s, end, r)) {
        text.clear();
        return false;
      }
      end = r.payload + r.length;
      if (r.type == kEof) break;
    }
    const uint16_t kind = bof.length >= 4 ? LoadLe16(&s[bof.payload + 2]) : 0;
    if (laidOut && kind == kGlobalsSubstream) {
      // The shared strings; the sheet names stand in only for a workbook without cells.
      ReadSubstream(s, at, end, limit, table, names);
    } else if (laidOut && kind == kWorksheetSubstream) {
      std::u16string rows;
      LayOutWorksheet(s, at, end, limit - std::min<size_t>(limit, text.size()), table, rows);
      if (!rows.empty() && !text.empty()) text += u"\r\n";  // a blank line between sheets
      text += rows;
    } else if (kind == kGlobalsSubstream || kind == kWorksheetSubstream) {
      ReadSubstream(s, at, end, limit, table, text);
    }
    at = end;
  }
  if (laidOut && text.empty()) text = names;
  return !text.empty();
}

bool SummaryInfo(Ole2File& file, DocumentFacts& facts) {
  std::vector<uint8_t> s;
  // The exact name: the document summary set's name ends with the same words.
  if (!ole2::FindOle2Stream(file, u"\x05SummaryInformation", s) || s.size() < 28) return false;
  const uint64_t sections = std::min<uint64_t>(LoadLe32(&s[24]), (s.size() - 28) / 20);
  for (uint64_t i = 0; i < sections; ++i) ReadSection(s, LoadLe32(&s[28 + 20 * i + 16]), facts);
  return true;
}

// ---- The readers as the carving code installs them ----

constexpr uint32_t kExcelPreviewLimit = 0x4000;

bool WordPreviewText(const uint8_t* data, uint32_t length, uint32_t, std::u16string& text) {
  return ReadWordText(data, length, text);
}
bool ExcelPreviewText(const uint8_t* data, uint32_t length, uint32_t, std::u16string& text) {
  return ReadExcelText(data, length, kExcelPreviewLimit, text);
}

// Word and Excel documents give their first words and their summary, PowerPoint files their
// summary, from one opening of the compound file.
void ReadOle2Document(const uint8_t* data, uint32_t length, uint32_t type, DocumentReading& reading) {
  Ole2File file;
  if (!OpenDocument(data, length, file)) return;
  if (reading.wantText && (type == kTypeDoc || type == kTypeXls)) {
    reading.hasText =
        type == kTypeDoc ? WordText(file, reading.text, false) : ExcelText(file, kExcelPreviewLimit, reading.text, false);
  }
  SummaryInfo(file, reading.facts);
}

}  // namespace

bool ReadWordText(const uint8_t* data, uint32_t length, std::u16string& text) {
  text.clear();
  Ole2File file;
  return OpenDocument(data, length, file) && WordText(file, text, true);
}

bool ReadExcelText(const uint8_t* data, uint32_t length, uint32_t limit, std::u16string& text) {
  text.clear();
  Ole2File file;
  return OpenDocument(data, length, file) && ExcelText(file, limit, text, true);
}

namespace {

SignatureRowResult Ole2Row(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorBytesAre(s, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) ? SignatureFound(type, kTypeDoc) : kRowNo;
}

}  // namespace

void RegisterOle2Format() {
  AddSignatureRow(3, {0xD0}, Ole2Row);
  SetCarveChecker(kTypeDoc, GetOle2FileSize);
  SetPreviewTextReader(kTypeDoc, WordPreviewText);
  SetPreviewTextReader(kTypeXls, ExcelPreviewText);
  for (uint32_t type : {kTypeDoc, kTypeXls, kTypePpt}) SetDocumentReader(type, ReadOle2Document);
}
