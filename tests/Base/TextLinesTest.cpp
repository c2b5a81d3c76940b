/*
 * Tests the splitting of UTF-16 configuration text into lines, the single-line reader, prefixed
 * values, the case-folded key-value table and the paragraph splitter for notices. Every split goes
 * through Split, which hands SplitTextLines a heap copy and a vector already holding a stale
 * entry. Each case therefore also checks that the output replaces what was there, and that the
 * returned flag matches whether any line came out.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Base/TextConvert.h"
#include "Base/TextLines.h"

namespace {

// The text in a heap block of exactly its own size, so a read past the count is caught by ASan.
LineVector Split(std::u16string_view text, bool* produced = nullptr) {
  // The block holds one zero unit after the text, value-initialised by make_unique; the count
  // passed on excludes it.
  auto units = std::make_unique<char16_t[]>(text.size() + 1);
  std::copy(text.begin(), text.end(), units.get());
  LineVector lines{u"stale"};
  bool result = SplitTextLines(units.get(), static_cast<uint32_t>(text.size()), lines);
  if (produced) *produced = result;
  // The return value is true exactly when at least one line came out, so text of only comments and
  // empty lines reports false.
  EXPECT_EQ(result, !lines.empty());
  return lines;
}

TEST(SplitTextLines, LinesCommentsAndBlanks) {
  struct Case {
    std::u16string text;  // after the byte-order character
    LineVector lines;
  };
  const Case cases[] = {
      {u"", {}},
      {u"a\r\nb", {u"a", u"b"}},  // the last line needs no CR LF
      {u"\r\n\r\na\r\n\r\n", {u"a"}},
      {u"   \r\nx\r\n", {u"   ", u"x"}},  // a line of blanks is kept
      {u"a//b\r\na //b\r\n//c\r\nd\t//e", {u"a//b", u"a ", u"d\t"}},
      {u"Url:http://x.y/z // note // more", {u"Url:http://x.y/z "}},
      {u"// only a comment", {}},
      {u"a\rb\nc\r\nd", {u"a\rb\nc", u"d"}},  // lone CR and LF stay in the line
      {u"a\r", {u"a\r"}},
      {std::u16string(u"ab\0cd\r\nef", 9), {u"ab", u"ef"}},  // a line ends at its NUL
  };
  for (const Case& c : cases) {
    bool produced = false;
    // Each text gets a leading byte-order character because the splitter drops the first unit
    // without looking at it.
    EXPECT_EQ(Split(u"\uFEFF" + c.text, &produced), c.lines) << Utf16ToUtf8(c.text);
    EXPECT_EQ(produced, !c.lines.empty());
  }
}

TEST(SplitTextLines, SkipsTheFirstUnitUnseenAndKeepsToTheCount) {
  // Here the first unit is "a", and it is dropped just as a byte-order character would be.
  EXPECT_EQ(Split(u"ab\r\nc"), LineVector({u"b", u"c"}));
  EXPECT_TRUE(Split(u"\uFEFF").empty());
  LineVector lines{u"stale"};
  EXPECT_FALSE(SplitTextLines(u"", 0, lines));
  EXPECT_TRUE(lines.empty());

  const char16_t text[] = u"\uFEFFab\r\ncd\r\nef";
  lines.clear();
  // Count 5 covers the byte-order character plus "ab\r\n". The vector is not cleared between the
  // calls below, so each call must replace the previous result.
  EXPECT_TRUE(SplitTextLines(text, 5, lines));  // "ab\r\n"
  EXPECT_EQ(lines, LineVector({u"ab"}));
  EXPECT_TRUE(SplitTextLines(text, 4, lines));  // "ab\r": the CR has no LF inside the count
  EXPECT_EQ(lines, LineVector({u"ab\r"}));
  EXPECT_TRUE(SplitTextLines(text, 7, lines));
  EXPECT_EQ(lines, LineVector({u"ab", u"cd"}));
}

TEST(TakeTextLine, ReportsWhatItConsumed) {
  std::u16string line = u"unchanged";
  uint32_t consumed = 99;
  // A count of zero reports false and leaves line untouched.
  EXPECT_FALSE(TakeTextLine(u"x", 0, line, consumed));
  EXPECT_EQ(line, u"unchanged");
  // consumed includes the CR LF pair, so it points at the next line's start; a last line without
  // CR LF consumes just its characters, 3 for "abc".
  EXPECT_TRUE(TakeTextLine(u"\r\nabc", 5, line, consumed));
  EXPECT_EQ(line, u"");
  EXPECT_EQ(consumed, 2u);
  EXPECT_TRUE(TakeTextLine(u"abc\r\nd", 6, line, consumed));
  EXPECT_EQ(line, u"abc");
  EXPECT_EQ(consumed, 5u);
  EXPECT_TRUE(TakeTextLine(u"abc", 3, line, consumed));
  EXPECT_EQ(line, u"abc");
  EXPECT_EQ(consumed, 3u);
}

TEST(TakeValueAfterPrefix, OnlyAtTheStartAndTrimmed) {
  std::u16string value = u"old";
  // The prefix must match case for case at position 0; blanks and tabs are trimmed from both ends
  // of the rest.
  EXPECT_TRUE(TakeValueAfterPrefix(u"Default-Brand: \t Unearth Pro \t", u"Default-Brand:", value));
  EXPECT_EQ(value, u"Unearth Pro");
  value = u"old";
  EXPECT_FALSE(TakeValueAfterPrefix(u"x Default-Brand:Unearth", u"Default-Brand:", value));
  EXPECT_FALSE(TakeValueAfterPrefix(u"default-brand:Unearth", u"Default-Brand:", value));
  EXPECT_FALSE(TakeValueAfterPrefix(u"Default-", u"Default-Brand:", value));
  // Every refusal above left value as it was.
  EXPECT_EQ(value, u"old");
  EXPECT_TRUE(TakeValueAfterPrefix(u"Default-Brand:", u"Default-Brand:", value));
  EXPECT_EQ(value, u"");
}

TEST(KeyValueTable, OneLowerCasedPairPerKeyInInsertionOrder) {
  KeyValueTable table;
  SetPairValue(table, u"Splash:", u"one");
  SetPairValue(table, u"Brand:", u"Unearth");
  // Same key in another case: the pair at index 0 takes the new value and keeps its place, so four
  // sets leave three entries.
  SetPairValue(table, u"SPLASH:", u"two");
  SetPairValue(table, u"\u00C4Rger:", u"umlaut");  // only ASCII letters fold
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].key, u"splash:");
  EXPECT_EQ(table[0].value, u"two");
  EXPECT_EQ(table[1].key, u"brand:");
  EXPECT_EQ(table[2].key, u"\u00C4rger:");

  // Lookups fold ASCII case too and accept the key with or without its trailing colon.
  for (const char16_t* key : {u"Splash", u"splash:", u"SPLASH"}) {
    std::u16string value;
    EXPECT_TRUE(GetPairValue(table, key, value)) << Utf16ToUtf8(key);
    EXPECT_EQ(value, u"two");
  }
  std::u16string value = u"untouched";
  EXPECT_FALSE(GetPairValue(table, u"", value));
  EXPECT_FALSE(GetPairValue(table, u"Missing", value));
  EXPECT_FALSE(GetPairValue(table, u"\u00E4rger", value));
  EXPECT_EQ(value, u"untouched");
  EXPECT_TRUE(GetPairValue(table, u"\u00C4RGER", value));
  EXPECT_EQ(value, u"umlaut");
}

TEST(SplitNoticeParagraphs, TakesClosedParagraphsOnly) {
  LineVector paragraphs{u"stale"};
  // Only closed lower-case <p>...</p> pairs count: the unclosed "b" is dropped, an empty paragraph
  // is kept as an empty string, and text between paragraphs is ignored.
  SplitNoticeParagraphs(u"<html><p>a</p>x<p></p><p>b", paragraphs);
  EXPECT_EQ(paragraphs, LineVector({u"a", u""}));
  // Upper-case <P> tags and a stray closing tag are not taken as paragraphs, and the earlier
  // result is replaced.
  SplitNoticeParagraphs(u"</p><P>upper</P><p>Default-Splash:1</p>", paragraphs);
  EXPECT_EQ(paragraphs, LineVector({u"Default-Splash:1"}));
  SplitNoticeParagraphs(u"no paragraphs", paragraphs);
  EXPECT_TRUE(paragraphs.empty());
}

}  // namespace
