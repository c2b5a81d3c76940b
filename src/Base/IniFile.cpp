/*
 * Finds one name=value entry in an INI text. DecodeIniText turns the bytes into UTF-16, then
 * ReadIniValueFromBytes scans the lines in order, tracks whether the current section matches and
 * returns the first matching value. ReadIniValue loads the whole file into a checked-heap block
 * and runs the same scan over it.
 */
#include "Base/IniFile.h"

#include "Base/CheckedHeap.h"
#include "Base/StringHelpers.h"
#include "Base/TextConvert.h"

namespace {

std::u16string DecodeIniText(const unsigned char* p, uint32_t size) {
  if (size >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
    std::u16string text;
    text.reserve((size - 2) / 2);
    // A trailing odd byte is dropped, since i + 1 must still lie inside the buffer.
    for (uint32_t i = 2; i + 1 < size; i += 2)
      text.push_back(static_cast<char16_t>(p[i] | (p[i + 1] << 8)));
    return text;
  }
  if (size >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    p += 3;
    size -= 3;
  }
  return Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(p), size));
}

bool SameNoCase(std::u16string_view a, std::u16string_view b) {
  // Two empty names match without calling CompareNoCase.
  return a.size() == b.size() && (a.empty() || CompareNoCase(a.data(), b.data(), a.size()) == 0);
}

std::u16string_view Trimmed(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::u16string ReadIniValueFromBytes(const void* bytes, uint32_t size, std::u16string_view section,
                                     std::u16string_view name) {
  if (bytes == nullptr || size == 0) return {};
  const std::u16string text = DecodeIniText(static_cast<const unsigned char*>(bytes), size);
  const std::u16string_view wantedSection = Trimmed(section);
  const std::u16string_view wantedName = Trimmed(name);

  bool inSection = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(u'\n', pos);
    if (end == std::u16string::npos) end = text.size();
    std::u16string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    line = Trimmed(line);
    if (line.empty() || line.front() == u';') continue;
    if (line.front() == u'[') {
      size_t close = line.find(u']');
      // A '[' line without ']' is skipped and leaves the current section in force.
      if (close == std::u16string_view::npos) continue;
      // Text after the ']' is ignored, and a later header with the same name turns matching on
      // again, so a section split over the file is searched in both parts.
      inSection = SameNoCase(Trimmed(line.substr(1, close - 1)), wantedSection);
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos || !SameNoCase(Trimmed(line.substr(0, eq)), wantedName))
      continue;
    std::u16string_view value = Trimmed(line.substr(eq + 1));
    // Quotes come off only as a matching pair: Dir = "C:\Data" gives C:\Data, while a value like
    // "x' keeps both marks.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The 259-unit cut applies after the quotes are removed.
    return std::u16string(value.substr(0, kIniValueMaxUnits));
  }
  return {};
}

std::u16string ReadIniValue(const std::u16string& path, std::u16string_view section,
                            std::u16string_view name) {
  uint32_t size = 0;
  void* block = nullptr;
  if (!ReadWholeFile(path, size, block)) return {};
  std::u16string value = ReadIniValueFromBytes(block, size, section, name);
  // The block is released after the value has been copied out.
  FreeMem(block);
  return value;
}
