// Text tests and conversions on bytes from disks. Buffers are heap blocks of exactly the tested
// size, so the sanitizer build catches any read past their end.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Base/AnsiText.h"
#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "Base/TextEncoding.h"

namespace {

struct ExactBuffer {
  explicit ExactBuffer(std::string_view bytes)
      : data(new char[bytes.size()]), size(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  std::unique_ptr<char[]> data;
  size_t size;
};

// Patterns whose bytes make every helper look ahead: lead bytes of sequences, double-byte halves,
// and no NUL anywhere.
const std::vector<std::string> kLookAheadPatterns = {
    "\xE4\xB8\xAD\xE6\x96\x87",  // two 3-byte UTF-8 characters
    "\xC3\xA9\xC3",              // 2-byte character, then a lone lead byte
    "\xB0\xA1\xB0\xA1\xB0",      // double-byte pairs, cut
    "\xF0\x9F\x98\x80",          // 4-byte UTF-8
    "a\0b\0\x01",                // UTF-16LE units and a bad one
    "\xFE\xFE\xA1",
};

TEST(TextEncoding, EveryPrefixOfEveryPatternStaysInsideItsBuffer) {
  for (const std::string& pattern : kLookAheadPatterns) {
    for (size_t n = 0; n <= pattern.size(); ++n) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(pattern) << " n=" << n);
      ExactBuffer b(std::string_view(pattern).substr(0, n));
      IsValidUtf8(b.data.get(), b.size);
      // Unterminated: the bounded conversions must stop at the buffer's end.
      const std::u16string converted = Utf8ToCString(b.data.get(), b.size);
      EXPECT_EQ(converted, Utf8ToUtf16(std::string_view(b.data.get(), b.size)));
      const std::u16string ansi = AnsiToCString(b.data.get(), b.size);
      EXPECT_EQ(ansi, DecodeAnsiText(b.data.get(), b.size));
      if (n > 0) {
        EXPECT_EQ(AnsiSliceToCString(b.data.get(), b.size, b.data.get(), 1000), ansi);
        AnsiSliceToCString(b.data.get(), b.size, b.data.get() + n - 1, 1000);
      }
      Utf16NameToUtf8(converted);
    }
  }
}

TEST(TextEncoding, IsValidUtf8) {
  struct Case {
    std::string bytes;
    bool expected;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE4\xB8\xAD", true},
      {"ab\xE4\xB8", true},   // cut off at the end: accepted
      {"ab\xC3", true},
      {"\xE4\x41\x41", false},
      {"\xC3\x41", false},
      {"\x80", false},         // continuation byte as first byte
      {"\xBF" "a", false},
      {"\xF0\x9F\x98\x80", false},  // four-byte forms are refused
      {"a\xF0", false},
      {"\xFF", false},
      {"\xC0\xAF", true},      // overlong forms are not checked
  };
  for (const Case& c : cases) {
    ExactBuffer b(c.bytes);
    EXPECT_EQ(IsValidUtf8(b.data.get(), b.size), c.expected) << testing::PrintToString(c.bytes);
  }
}

TEST(TextEncoding, Utf8AndAnsiToCString) {
  const std::string utf8 = "h\xC3\xA9 \xE4\xB8\xAD";
  EXPECT_EQ(Utf8ToCString(utf8.c_str(), utf8.size() + 1), u"h\u00E9 \u4E2D");
  EXPECT_EQ(Utf8ToCString("a\xFF" "b", 4), u"a\uFFFD" "b");
  EXPECT_EQ(Utf8ToCString(nullptr, 10), u"");
  EXPECT_EQ(AnsiToCString("Label", 6), u"Label");
  EXPECT_EQ(AnsiToCString(nullptr, 10), u"");

  ExactBuffer withNul(std::string("ab\0cd", 5));
  EXPECT_EQ(Utf8ToCString(withNul.data.get(), withNul.size), u"ab");
  ExactBuffer unterminated("abc");
  EXPECT_EQ(AnsiToCString(unterminated.data.get(), unterminated.size), u"abc");
}

TEST(TextEncoding, AnsiSliceToCString) {
  ExactBuffer b(std::string("name\0hello", 10));  // no NUL after "hello"
  const char* start = b.data.get();
  EXPECT_EQ(AnsiSliceToCString(start, b.size, start, 100), u"name");
  EXPECT_EQ(AnsiSliceToCString(start, b.size, start + 5, 100), u"hello");
  EXPECT_EQ(AnsiSliceToCString(start, b.size, start + 5, 3), u"hel");
  EXPECT_EQ(AnsiSliceToCString(start, b.size, start + 5, 0), u"");
  EXPECT_EQ(AnsiSliceToCString(start, b.size, start + 10, 100), u"");  // one past the end
  EXPECT_EQ(AnsiSliceToCString(start + 1, b.size - 1, start, 100), u"");  // before the buffer
  EXPECT_EQ(AnsiSliceToCString(start, b.size, nullptr, 100), u"");

  // A cut never leaves half of a surrogate pair.
  ExactBuffer emoji("a\xF0\x9F\x98\x80");
  EXPECT_EQ(AnsiSliceToCString(emoji.data.get(), emoji.size, emoji.data.get(), 2), u"a");
  EXPECT_EQ(AnsiSliceToCString(emoji.data.get(), emoji.size, emoji.data.get(), 3),
            u"a\U0001F600");
}

// ANSI bytes follow the one rule for 8-bit texts of no declared encoding: UTF-8 when valid, else
// the code page of the "AnsiCodePage" setting (windows-1252 when unset).
TEST(TextEncoding, AnsiTextsOfLegacyCodePages) {
  struct Case {
    const char16_t* codePage;
    std::string bytes;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"", "Caf\xE9 \x80", u"Caf\u00E9 \u20AC"},
      {u"", "R\xC3\xA9sum\xC3\xA9", u"R\u00E9sum\u00E9"},  // valid UTF-8 stays UTF-8
      {u"CP437", "Z\x81rich \x9A", u"Z\u00FCrich \u00DC"},
      {u"GBK", "\xD6\xD0\xCE\xC4 \xC8\xD5\xD6\xBE", u"\u4E2D\u6587 \u65E5\u5FD7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.codePage));
    ResetConfigStore();
    if (*c.codePage) SetBaseCfgValue(u"AnsiCodePage", c.codePage);
    ExactBuffer b(c.bytes);
    EXPECT_EQ(AnsiToCString(b.data.get(), b.size), c.expected);
    EXPECT_EQ(AnsiToCString(c.bytes.c_str(), c.bytes.size() + 1), c.expected);  // up to its NUL
    EXPECT_EQ(AnsiSliceToCString(b.data.get(), b.size, b.data.get(), 100), c.expected);
    EXPECT_EQ(AnsiSliceToCString(b.data.get(), b.size, b.data.get(), 2), c.expected.substr(0, 2));
  }
  ResetConfigStore();
}

TEST(TextConvert, Utf8ToUtf16ReplacesEveryInvalidForm) {
  struct Case {
    std::string bytes;
    std::u16string expected;
  } cases[] = {
      {"", u""},
      {"\xC3\xA9", u"\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xC3", u"\uFFFD"},                    // cut at the end
      {"\xE4\xB8", u"\uFFFD"},                // cut three-byte sequence: one replacement
      {"\xE4\xB8" "a", u"\uFFFD" "a"},        // cut, then the next character survives
      {"a\x80" "b", u"a\uFFFD" "b"},          // stray continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},          // overlong '/' must not become '/'
      {"\xE0\x80\xAF", u"\uFFFD"},            // overlong three-byte '/'
      {"\xF0\x80\x80\xAF", u"\uFFFD"},        // overlong four-byte '/'
      {"\xED\xA0\x80", u"\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD"},        // above U+10FFFF
      {"\xF5\x80", u"\uFFFD\uFFFD"},
      {"\xFF\xFE", u"\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    ExactBuffer b(c.bytes);
    EXPECT_EQ(Utf8ToUtf16(std::string_view(b.data.get(), b.size)), c.expected)
        << testing::PrintToString(c.bytes);
  }
}

TEST(TextConvert, UnpairedSurrogatesAreReplacementsInTextsAndUnderscoresInNames) {
  struct Case {
    std::u16string text;
    std::string asText;
    std::string asName;
  } cases[] = {
      {u"a\U0001F600", "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {std::u16string(1, 0xD800) + u"x", "\xEF\xBF\xBDx", "_x"},   // lone high
      {u"x" + std::u16string(1, 0xDC00), "x\xEF\xBF\xBD", "x_"},   // lone low
      {u"x" + std::u16string(1, 0xD83D), "x\xEF\xBF\xBD", "x_"},   // high at the very end
      {std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD", "__"},  // pair in wrong order
      {u"\u4E2D\u00E9", "\xE4\xB8\xAD\xC3\xA9", "\xE4\xB8\xAD\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.text), c.asText);
    EXPECT_EQ(Utf16NameToUtf8(c.text), c.asName);
  }
  // Every well-formed text survives the round trip.
  const std::u16string text = u"Fotos \u00E4\u4E2D\U0001F600 2024";
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
}

}  // namespace
