/*
 * Tests the UTF-16 string helpers: a compare and a search that fold case only for ASCII letters, a
 * path compare that folds beyond ASCII, trimming of blanks, splitting at a wildcard, replace-all
 * with an optional rescan, and a bounded copy into a fixed buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "Base/CheckedHeap.h"
#include "Base/StringHelpers.h"

namespace {

// Case is ignored only when both units are ASCII letters; otherwise the raw units compare, so 'z'
// (0x7A) is above '_' (0x5F) while 'Z' (0x5A) is below it. Results are exactly -1, 0 or 1.
TEST(StringHelpers, CompareNoCaseFoldsOnlyMixedCaseAsciiLetters) {
  struct Case {
    std::u16string a, b;
    size_t n;
    int expected;
  } cases[] = {
      {u"Z", u"_", 1, -1},      // raw units: 'Z' (0x5A) < '_' (0x5F)
      {u"a", u"B", 1, -1},
      {u"A", u"b", 1, -1},
      {u"b", u"A", 1, 1},
      {u"ABC", u"abc", 3, 0},
      {u"abc", u"abd", 2, 0},   // only n units count
      {u"ab", u"abc", 3, -1},   // the NUL takes part
      {u"z", u"_", 1, 1},       // lower case stays raw against non-letters
      {u"\u00C9", u"\u00E9", 1, -1},  // no folding beyond ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareNoCase(c.a.c_str(), c.b.c_str(), c.n), c.expected)
        << testing::PrintToString(std::string(c.a.begin(), c.a.end())) << " n=" << c.n;
  }
}

TEST(StringHelpers, ContainsNoCase) {
  EXPECT_TRUE(ContainsNoCase(u"Holiday PHOTOS 2023", u"photos"));
  EXPECT_TRUE(ContainsNoCase(u"abc", u"ABC"));
  EXPECT_TRUE(ContainsNoCase(u"abc", u"c"));
  EXPECT_TRUE(ContainsNoCase(u"abc", u""));
  EXPECT_FALSE(ContainsNoCase(u"ab", u"abc"));
  EXPECT_FALSE(ContainsNoCase(u"[x]", u"{X}"));  // '[' and '{' differ by 32 but are no letters
  // The accented letters differ only outside ASCII, so no folding applies and the search fails.
  EXPECT_FALSE(ContainsNoCase(u"\u00C9t\u00E9", u"\u00E9T\u00C9"));
}

TEST(StringHelpers, SamePathNoCase) {
  EXPECT_TRUE(SamePathNoCase(u"/dev/SDB1", u"/dev/sdb1"));
  EXPECT_TRUE(SamePathNoCase(u"Caf\u00E9", u"CAF\u00C9"));   // locale-aware, beyond ASCII
  EXPECT_TRUE(SamePathNoCase(u"\u03B1\u03B2", u"\u0391\u0392"));
  EXPECT_FALSE(SamePathNoCase(u"abc", u"abd"));
  EXPECT_FALSE(SamePathNoCase(u"abc", u"abc "));
  EXPECT_TRUE(SamePathNoCase(u"", u""));
}

TEST(StringHelpers, TrimBlanks) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"\t a b \t", u"a b"}, {u"   ", u""}, {u"", u""}, {u"x", u"x"}, {u"\r x \n", u"\r x \n"},
  };
  for (Case& c : cases) {
    TrimBlanks(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(StringHelpers, SplitWildcard) {
  std::u16string prefix = u"old", suffix = u"old";
  // An empty pattern returns false and leaves prefix and suffix as they were.
  EXPECT_FALSE(SplitWildcard(u"", prefix, suffix));
  EXPECT_EQ(prefix, u"old");
  EXPECT_EQ(suffix, u"old");

  struct Case {
    std::u16string pattern, prefix, suffix;
  } cases[] = {
      {u"abc*.doc", u"abc", u".doc"},
      {u"*abc", u"*abc", u""},  // a leading '*' splits nothing
      {u"Visit us*https://example.com/a*b", u"Visit us", u"https://example.com/a*b"},
      {u"plain", u"plain", u""},
      {u"end*", u"end", u""},
  };
  // The split is at the first '*' after index 0, and later '*' stay in the suffix. With no such
  // '*', the whole pattern is the prefix and the suffix is empty.
  for (const Case& c : cases) {
    EXPECT_TRUE(SplitWildcard(c.pattern, prefix, suffix));
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_EQ(suffix, c.suffix);
  }
}

TEST(StringHelpers, ReplaceAll) {
  struct Case {
    std::u16string target, find, replacement;
    bool rescan;
    std::u16string expected;
  } cases[] = {
      {u"a\r\r\r\r\rb\r\rc", u"\r\r", u"\r", true, u"a\rb\rc"},   // runs collapse
      {u"a\r\r\r\r\rb", u"\r\r", u"\r", false, u"a\r\r\rb"},       // one pass only
      {u"line1\\nline2\\n", u"\\n", u"\n", true, u"line1\nline2\n"},
      {u"aaa", u"a", u"aa", false, u"aaaaaa"},
      // A rescan could never end here: the replacement holds the pattern. One plain pass.
      {u"aaa", u"a", u"aa", true, u"aaaaaa"},
      {u"x.y", u".", u"..", true, u"x..y"},
      {u"abc", u"", u"x", true, u"abc"},
      {u"abc", u"abc", u"", true, u""},
      {u"", u"a", u"b", true, u""},
  };
  for (Case& c : cases) {
    // A rescan repeats until the pattern no longer appears, so five CRs become 3, then 2, then 1.
    // One pass replaces left to right without overlap, so five CRs become 3. An empty find changes
    // nothing.
    ReplaceAll(c.target, c.find, c.replacement, c.rescan);
    EXPECT_EQ(c.target, c.expected);
  }
}

TEST(StringHelpers, CopyTruncated) {
  char16_t buffer[6];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // CopyTruncated takes a buffer, its size in units and the text.
  CopyTruncated(buffer, 6, u"");
  EXPECT_EQ(buffer[0], u'#');  // an empty text leaves the buffer alone

  CopyTruncated(buffer, 6, u"abc");
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(buffer[4], u'#');

  // Eight characters into 6 units: five are kept and the sixth unit gets the NUL.
  CopyTruncated(buffer, 6, u"abcdefgh");
  EXPECT_EQ(std::u16string(buffer), u"abcde");

  // A size of 1 leaves room only for the NUL.
  CopyTruncated(buffer, 1, u"xyz");
  EXPECT_EQ(buffer[0], 0);

  buffer[0] = u'#';
  // A size of 0 writes nothing, so the '#' put there stays.
  CopyTruncated(buffer, 0, u"xyz");
  EXPECT_EQ(buffer[0], u'#');
}

}  // namespace
