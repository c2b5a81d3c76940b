/*
 * Turns the XML of Office Open documents into plain preview text. XmlSteps walks the XML forward
 * as a flat series of tags and text runs without checking nesting, so each reader keeps its own
 * flags for the elements it is inside. The readers decode the entities of the text they keep and
 * lay it out with tabs and CR LF. ReadOoxmlText checks that the zip is complete and picks the
 * parts by file type. It then joins the sheets, converts the UTF-8 to UTF-16 and trims the result
 * to the preview's length.
 */
#include "Carve/Formats/OoxmlText.h"

#include <algorithm>
#include <cstdint>

#include "Base/TextEncoding.h"
#include "Carve/Formats/ZipArchive.h"
#include "Carve/Scan/ScanHit.h"
#include "FoundFiles/FileTypeIds.h"

namespace {

// One step of a walk over XML: a tag (its local name, the prefix dropped, and its attributes) or
// the text between two tags, its entities not yet decoded.
struct XmlStep {
  // The views point into the XML handed to XmlSteps, so a step is valid only while that buffer
  // lives.
  enum Kind { kOpen, kClose, kEmpty, kText } kind = kText;
  std::string_view name;
  std::string_view attributes;
  std::string_view text;
};

class XmlSteps {
 public:
  explicit XmlSteps(std::string_view xml) : xml_(xml) {}

  // False at the end (a tag that no '>' closes ends the walk).
  bool Next(XmlStep& step) {
    while (at_ < xml_.size()) {
      if (xml_[at_] != '<') {
        // When no '<' follows, find gives npos and the clamp makes the rest of the input one text
        // step.
        const size_t end = std::min(xml_.find('<', at_), xml_.size());
        step = XmlStep{};
        step.text = xml_.substr(at_, end - at_);
        at_ = end;
        return true;
      }
      if (xml_.compare(at_, 4, "<!--") == 0) {
        // A comment that never closes swallows the rest of the input.
        at_ = Past(xml_.find("-->", at_ + 4), 3);
        continue;
      }
      if (xml_.compare(at_, 9, "<![CDATA[") == 0) {
        const size_t end = xml_.find("]]>", at_ + 9);
        step = XmlStep{};
        // An unclosed CDATA section runs to the end of the input; its content comes back as an
        // ordinary text step.
        step.text = xml_.substr(at_ + 9, (end == std::string_view::npos ? xml_.size() : end) - at_ - 9);
        at_ = Past(end, 3);
        return true;
      }
      const size_t close = xml_.find('>', at_);
      if (close == std::string_view::npos) break;
      std::string_view tag = xml_.substr(at_ + 1, close - at_ - 1);
      at_ = close + 1;
      // Declarations, processing instructions, DOCTYPE and "<>" give no step.
      if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
      step = XmlStep{};
      step.kind = XmlStep::kOpen;
      if (tag[0] == '/') {
        step.kind = XmlStep::kClose;
        tag.remove_prefix(1);
      } else if (tag.back() == '/') {
        step.kind = XmlStep::kEmpty;
        tag.remove_suffix(1);
      }
      // The name ends at the first whitespace; the attributes keep their leading blank, which
      // Attribute skips.
      const size_t nameEnd = std::min(tag.find_first_of(" \t\r\n"), tag.size());
      step.name = tag.substr(0, nameEnd);
      step.attributes = tag.substr(nameEnd);
      // The prefix is dropped, so "w:t" and "a:t" both match "t".
      if (const size_t colon = step.name.find(':'); colon != std::string_view::npos) step.name.remove_prefix(colon + 1);
      return true;
    }
    at_ = xml_.size();
    return false;
  }

 private:
  size_t Past(size_t found, size_t length) const {
    return found == std::string_view::npos ? xml_.size() : found + length;
  }
  std::string_view xml_;
  size_t at_ = 0;
};

// A self-closed element both opens and closes.
bool Opens(const XmlStep& s, std::string_view name) {
  return (s.kind == XmlStep::kOpen || s.kind == XmlStep::kEmpty) && s.name == name;
}
bool Closes(const XmlStep& s, std::string_view name) {
  return (s.kind == XmlStep::kClose || s.kind == XmlStep::kEmpty) && s.name == name;
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The character an entity reference stands for (the text after '&' up to ';'), or 0.
uint32_t EntityCharacter(std::string_view entity) {
  if (entity == "lt") return '<';
  if (entity == "gt") return '>';
  if (entity == "amp") return '&';
  if (entity == "quot") return '"';
  if (entity == "apos") return '\'';
  // Only a numeric reference of at most 10 characters, '#' included, is parsed; "#x1F600" reads
  // the hex digits "1F600".
  if (entity.size() < 2 || entity[0] != '#' || entity.size() > 10) return 0;
  const bool hex = entity[1] == 'x' || entity[1] == 'X';
  uint32_t c = 0;
  for (char d : entity.substr(hex ? 2 : 1)) {
    uint32_t digit = 0;
    if (d >= '0' && d <= '9') digit = static_cast<uint32_t>(d - '0');
    else if (hex && d >= 'a' && d <= 'f') digit = static_cast<uint32_t>(d - 'a' + 10);
    else if (hex && d >= 'A' && d <= 'F') digit = static_cast<uint32_t>(d - 'A' + 10);
    else return 0;
    c = c * (hex ? 16 : 10) + digit;
    // Checking after each digit stops at the first value beyond Unicode, before the 32-bit value
    // could wrap.
    if (c > 0x10FFFF) return 0;
  }
  // Surrogate code points are refused; since 0 also means refused, "&#0;" stays as written.
  return (c >= 0xD800 && c <= 0xDFFF) ? 0 : c;
}

// The text with its entity references decoded; an unknown or broken one stays as it is.
void AppendDecoded(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      const size_t semicolon = text.find(';', i + 1);
      // A distance of 11 allows exactly the 10-character entities EntityCharacter accepts.
      if (semicolon != std::string_view::npos && semicolon - i <= 11) {
        if (const uint32_t c = EntityCharacter(text.substr(i + 1, semicolon - i - 1))) {
          AppendUtf8(out, c);
          i = semicolon;
          continue;
        }
      }
    }
    out += text[i];
  }
}

void EndLine(std::string& out) { out += "\r\n"; }

bool EndsWith(const std::string& out, std::string_view tail) {
  return out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
}

// The last paragraph of a cell ends the cell, not a line.
void EndCell(std::string& out) {
  // In "<w:p>x</w:p></w:tc>" the paragraph's CR LF is replaced by the cell's tab.
  if (EndsWith(out, "\r\n")) out.resize(out.size() - 2);
  out += '\t';
}

void EndRow(std::string& out) {
  // The last cell's tab is dropped so that a row ends in CR LF alone.
  if (EndsWith(out, "\t")) out.pop_back();
  EndLine(out);
}

// The value of an attribute (unprefixed name) of a tag, empty when it has none.
std::string_view Attribute(std::string_view attributes, std::string_view name) {
  size_t at = 0;
  while (at < attributes.size()) {
    at = attributes.find_first_not_of(" \t\r\n", at);
    if (at == std::string_view::npos) break;
    const size_t equals = attributes.find('=', at);
    if (equals == std::string_view::npos || equals + 1 >= attributes.size()) break;
    // Spaces before '=' are trimmed from the key. In ` r="B3" t="s"` a lookup of "t" skips past
    // r's closing quote and returns s.
    const std::string_view key = attributes.substr(at, attributes.find_last_not_of(" \t\r\n", equals - 1) + 1 - at);
    const size_t open = attributes.find_first_of("\"'", equals + 1);
    if (open == std::string_view::npos) break;
    const size_t close = attributes.find(attributes[open], open + 1);
    if (close == std::string_view::npos) break;
    if (key == name) return attributes.substr(open + 1, close - open - 1);
    at = close + 1;
  }
  return {};
}

// The column (1 = A) of a cell reference such as "AB12"; 0 when it has no letters.
uint32_t ColumnOf(std::string_view reference) {
  uint32_t column = 0;
  for (char c : reference) {
    // Letters are folded to capitals. "AB12" gives A → 1, then 1*26+2 = 28, and the walk stops at
    // '1'.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + static_cast<uint32_t>(c - 'A' + 1);
    if (column > 16384) return 16384;  // the last column a sheet has
  }
  return column;
}

// Enough UTF-8 for the preview's units, whatever the script.
constexpr size_t kEnoughBytes = size_t{kPreviewTextUnits} * 3;
// Sheets read of a workbook.
constexpr uint32_t kMaxSheets = 32;

}  // namespace

std::string WordprocessingText(std::string_view xml) {
  std::string out;
  XmlSteps steps(xml);
  XmlStep s;
  bool inText = false;
  uint32_t runs = 0;  // open runs: a tab element counts inside a run only (elsewhere it is a tab stop)
  // The last text step may carry the output past the limit; ReadOoxmlText trims the excess.
  while (out.size() < kEnoughBytes && steps.Next(s)) {
    if (s.kind == XmlStep::kText) {
      if (inText) AppendDecoded(out, s.text);
      continue;
    }
    if (s.name == "t") {
      // A <t> opens the text and its close ends it; "<w:t/>" opens nothing.
      inText = s.kind == XmlStep::kOpen;
    } else if (s.name == "r") {
      if (s.kind == XmlStep::kOpen) ++runs;
      else if (s.kind == XmlStep::kClose && runs > 0) --runs;
    } else if (Opens(s, "tab") && runs > 0) {
      out += '\t';
    } else if (Opens(s, "br") || Opens(s, "cr")) {
      EndLine(out);
    } else if (Closes(s, "p")) {
      EndLine(out);
    } else if (Closes(s, "tc")) {
      EndCell(out);
    } else if (Closes(s, "tr")) {
      EndRow(out);
    } else if (Closes(s, "sld")) {
      EndLine(out);  // a blank line between slides
    }
  }
  return out;
}

std::vector<std::string> SharedStringItems(std::string_view xml) {
  std::vector<std::string> items;
  XmlSteps steps(xml);
  XmlStep s;
  bool inItem = false, inText = false, inPhonetic = false;
  std::string item;
  while (steps.Next(s)) {
    if (s.kind == XmlStep::kText) {
      if (inItem && inText && !inPhonetic) AppendDecoded(item, s.text);
    } else if (s.name == "si") {
      // An opening <si> clears the item and its close stores it. "<si/>" stores an empty string,
      // so the item indices stay aligned with the indices that cells give.
      inItem = s.kind == XmlStep::kOpen;
      if (s.kind != XmlStep::kClose) item.clear();
      if (s.kind != XmlStep::kOpen) items.push_back(item);
    } else if (s.name == "rPh") {
      // The text of phonetic runs is left out of the item.
      inPhonetic = s.kind == XmlStep::kOpen;
    } else if (s.name == "t") {
      inText = s.kind == XmlStep::kOpen;
    }
  }
  return items;
}

std::string WorksheetText(std::string_view xml, const std::vector<std::string>& sharedStrings) {
  std::string out;
  XmlSteps steps(xml);
  XmlStep s;
  uint32_t lastColumn = 0;  // of the row's last cell shown; 0 before its first
  uint32_t column = 0;
  std::string_view type;
  std::string value;
  bool inValue = false, inInline = false, inText = false;
  while (out.size() < kEnoughBytes && steps.Next(s)) {
    if (s.kind == XmlStep::kText) {
      if (inValue || (inInline && inText)) AppendDecoded(value, s.text);
    } else if (Opens(s, "row")) {
      lastColumn = 0;
    } else if (Closes(s, "row")) {
      // A row that showed no cell adds no line.
      if (lastColumn != 0) EndLine(out);
    } else if (s.kind == XmlStep::kOpen && s.name == "c") {
      const uint32_t at = ColumnOf(Attribute(s.attributes, "r"));
      // A cell without a reference takes the column after the last cell shown.
      column = at != 0 ? at : lastColumn + 1;
      type = Attribute(s.attributes, "t");
      value.clear();
    } else if (s.kind == XmlStep::kClose && s.name == "c") {
      std::string shown = value;
      if (type == "s") {
        // An index of at most 9 digits; anything else names no string.
        uint64_t index = 0;
        // Ten or more digits, or any other character, shows nothing, so the index cannot overflow.
        bool number = !value.empty() && value.size() <= 9;
        for (char d : value) {
          if (d < '0' || d > '9') number = false;
          else index = index * 10 + static_cast<uint64_t>(d - '0');
        }
        shown = number && index < sharedStrings.size() ? sharedStrings[index] : std::string();
      } else if (type == "b") {
        // A boolean other than "1" or "0" is shown as written.
        shown = value == "1" ? "TRUE" : value == "0" ? "FALSE" : value;
      }
      // An empty cell leaves lastColumn alone, so the next shown cell's gap covers it.
      if (shown.empty()) continue;
      // Empty columns before the cell keep their places (within bounds).
      const uint32_t gap = column > lastColumn ? column - lastColumn : 1;
      out.append(std::min(lastColumn == 0 ? gap - 1 : gap, kMaxTabsBetweenCells), '\t');
      out += shown;
      lastColumn = std::max(column, lastColumn + 1);
    } else if (s.name == "v") {
      inValue = s.kind == XmlStep::kOpen;
    } else if (s.name == "is") {
      inInline = s.kind == XmlStep::kOpen;
    } else if (s.name == "t") {
      inText = s.kind == XmlStep::kOpen;
    }
  }
  return out;
}

bool ReadOoxmlText(const uint8_t* bytes, uint32_t length, uint32_t type, std::u16string& text) {
  text.clear();
  // Only a zip whose size is known in full is read.
  if (IsCompleteZip(bytes, length) != kCarveSizeKnown) return false;
  auto view = [](const std::vector<uint8_t>& part) {
    return std::string_view(reinterpret_cast<const char*>(part.data()), part.size());
  };
  std::vector<uint8_t> part;
  std::string laid;
  if (type == kTypeXlsx) {
    std::vector<std::string> shared;
    if (ReadZipPart(bytes, length, "xl/sharedStrings.xml", part)) shared = SharedStringItems(view(part));
    bool sheets = false;
    // Sheets are tried as sheet1, sheet2 and so on, stopping at the first missing part, after 32
    // sheets, or once enough text is laid out.
    for (uint32_t n = 1; n <= kMaxSheets && laid.size() < kEnoughBytes; ++n) {
      if (!ReadZipPart(bytes, length, "xl/worksheets/sheet" + std::to_string(n) + ".xml", part)) break;
      // The previous sheet's last row already ends in CR LF, so this makes a blank line between
      // sheets.
      if (sheets) EndLine(laid);
      laid += WorksheetText(view(part), shared);
      sheets = true;
    }
    // Without its sheets a workbook still has its strings.
    if (!sheets) {
      if (shared.empty()) return false;
      // This runs only when no sheet part was read; an empty string table then means there is no
      // text.
      for (const std::string& item : shared) laid += item + "\r\n";
    }
  } else {
    // Only the first slide of a presentation is read; any other type reads the word document part.
    const char* name = type == kTypePptx ? "ppt/slides/slide1.xml" : "word/document.xml";
    if (!ReadZipPart(bytes, length, name, part)) return false;
    laid = WordprocessingText(view(part));
  }
  std::u16string decoded = Utf8ToCString(laid.data(), laid.size());
  // Leading line breaks are removed; text made only of them becomes empty, and true is still
  // returned.
  const size_t first = decoded.find_first_not_of(u"\r\n");
  decoded.erase(0, first == std::u16string::npos ? decoded.size() : first);
  if (decoded.size() > kPreviewTextUnits) {
    size_t keep = kPreviewTextUnits;
    // A high surrogate left at the cut would lose its pair, so it is cut as well.
    if (decoded[keep - 1] >= 0xD800 && decoded[keep - 1] <= 0xDBFF) --keep;
    decoded.resize(keep);
  }
  text = std::move(decoded);
  return true;
}
