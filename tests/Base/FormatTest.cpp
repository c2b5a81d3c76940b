/*
 * Tests FormatText, which fills a UTF-16 printf-style format from a list of typed FormatArg
 * values. Each test is table-driven: a case pairs a format with arguments and, for well-formed
 * input, the exact expected text. Wrong argument counts, wrong argument kinds and unknown
 * conversions must give back the format unchanged. Formats with extreme widths, precisions and
 * conversions are run against several argument sets to show that the output stays bounded. A UTF-8
 * format overload is checked last.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Base/Format.h"
#include "Base/TextConvert.h"

namespace {

// Converts a format to UTF-8 so that a failing case names its format in the gtest message.
std::string Narrow(const std::u16string& text) { return Utf16ToUtf8(text); }

// The cases build FormatArg implicitly from UTF-16 and UTF-8 texts, signed and unsigned integers,
// characters and doubles. For example, -1 under %u prints 4294967295 because a 32-bit int wraps,
// while a uint64_t of 5000000000 keeps all of its digits.
TEST(Format, AppliesTheSystemsPlaceholders) {
  const std::u16string name = u"Photos";
  struct Case {
    std::u16string format;
    std::vector<FormatArg> args;
    std::u16string expected;
  } cases[] = {
      {u"%s has %u files", {u"a", 3u}, u"a has 3 files"},
      {u"%s has %u files", {name, 3}, u"Photos has 3 files"},
      {u"%d|%i", {-42, int64_t{7}}, u"-42|7"},
      {u"%u", {-1}, u"4294967295"},                       // 32-bit wrap as the system prints it
      {u"%I64u|%llu", {int64_t{-1}, uint64_t{1} << 40},
       u"18446744073709551615|1099511627776"},
      {u"%I64d %lld", {int64_t{-5000000000}, std::numeric_limits<int64_t>::min()},
       u"-5000000000 -9223372036854775808"},
      {u"%u", {uint64_t{5000000000}}, u"5000000000"},     // never cut to 32 bits
      {u"%x %X %08X %I64X %I64x", {255, 255, 0xBEEFu, uint64_t{0xABCDEF0123}, uint64_t{15}},
       u"ff FF 0000BEEF ABCDEF0123 f"},
      {u"%#x %o %#o", {255, 8, 8}, u"0xff 10 010"},
      {u"%02u:%02u", {7, 30}, u"07:30"},
      {u"%04u-%02u-%02u", {2024, 1, 9}, u"2024-01-09"},
      {u"[%5d][%-5d][%05d][%+d][% d]", {-12, 12, -12, 12, 12},
       u"[  -12][12   ][-0012][+12][ 12]"},
      {u"[%.3d][%.0d]", {7, 0}, u"[007][]"},
      {u"[%-10s][%10s][%.3s]", {u"left", u"right", u"truncate"},
       u"[left      ][     right][tru]"},
      {u"%c%c%c", {u'O', 'K', 0x4E2D}, u"OK\u4E2D"},
      {u"%.2f|%0.2f|%f", {1.5, 1023.0, 0.25}, u"1.50|1023.00|0.250000"},
      {u"%.2f", {3}, u"3.00"},                             // an integer is a number
      {u"%8.3f|%-8.1f|", {3.14159, 2.0}, u"   3.142|2.0     |"},
      {u"%e %g", {12345.678, 0.0001}, u"1.234568e+04 0.0001"},
      {u"100%% of %s", {u"disk"}, u"100% of disk"},
      {u"%%d", {}, u"%d"},
      {u"no placeholders", {}, u"no placeholders"},
      {u"%s", {"utf-8 caf\xC3\xA9"}, u"utf-8 caf\u00E9"},
      {u"%ls", {u"wide"}, u"wide"},
      {u"%s", {static_cast<const char16_t*>(nullptr)}, u""},
      {u"\u4E2D%s\u6587", {u"x"}, u"\u4E2Dx\u6587"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatText(c.format, c.args), c.expected) << Narrow(c.format);
  }
}

// Every case expects the whole format back, not a partly filled text: one bad placeholder, or one
// argument too many or too few, rejects the entire call.
TEST(Format, MismatchedArgumentsGiveTheRawFormat) {
  struct Case {
    std::u16string format;
    std::vector<FormatArg> args;
  } cases[] = {
      {u"%s%s", {u"one"}},                  // too few
      {u"%s", {u"one", u"two"}},            // too many
      {u"plain", {1}},                      // too many: none expected
      {u"%s", {}},
      {u"%s files", {3}},                   // a text needs a text
      {u"%u files", {u"three"}},            // an integer needs an integer
      {u"%d", {1.5}},                       // ... not a floating value
      {u"%x", {u"ff"}},
      {u"%c", {u"c"}},
      {u"%.2f", {u"1.5"}},                  // a number needs a number
      {u"%n", {1}},                         // unknown conversions
      {u"%p", {1}},
      {u"%S", {u"x"}},
      {u"%C", {65}},
      {u"%k", {1}},
      {u"%*d", {5, 1}},                     // widths from arguments are not accepted
      {u"%.*f", {2, 1.0}},
      {u"%I6d", {1}},
      {u"%I64", {1}},                       // no conversion after the length
      {u"%lI64d", {1}},
      {u"50%", {}},                         // lone '%' at the end
      {u"%%%", {}},
      {u"%", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatText(c.format, c.args), c.format) << Narrow(c.format);
  }
}

TEST(Format, HostileFormatsNeverCrash) {
  const std::u16string hostile[] = {
      u"%", u"%%%", u"%n", u"%999999999d", u"%.999999f", u"%*d", u"%ls", u"%I64", u"%-",
      u"%0", u"%.", u"%99999999999999999999999999u", u"%.99999999999999999999999s",
      u"%-+ #0-+ #0d", u"%hhhhd", u"%llllu", u"%Lf", u"%I64I64u", u"%s%s%s%s%s%s%s%s%s%s",
      u"%n%n%n%n", u"%1$s", std::u16string(u"%\0d", 3), u"\xD800%s", u"%\xD800", u"%9999.9999f",
      u"%-999999999s", u"%.0e", u"%#.0g",
  };
  // The three sets mix a text, integer extremes and non-finite or huge doubles, so that each
  // hostile format meets every argument kind.
  const FormatArg argSets[][3] = {
      {FormatArg(u"text"), FormatArg(1), FormatArg(2.5)},
      {FormatArg(std::numeric_limits<int64_t>::min()), FormatArg(-1), FormatArg(u"")},
      {FormatArg(1e308), FormatArg(std::numeric_limits<double>::quiet_NaN()),
       FormatArg(-std::numeric_limits<double>::infinity())},
  };
  // Taking the first 0 to 3 elements through a span gives each format too few, matching and too
  // many arguments.
  for (const std::u16string& format : hostile) {
    for (const auto& args : argSets) {
      for (size_t count = 0; count <= 3; ++count) {
        const std::u16string out =
            FormatText(format, std::span<const FormatArg>(args, count));
        // Whatever the outcome, widths and precisions are capped.
        EXPECT_LT(out.size(), 2048u) << Narrow(format);
      }
    }
  }
  // Huge widths and precisions are capped at 256, not refused.
  EXPECT_EQ(FormatText(u"%999999999d", {1}).size(), 256u);
  EXPECT_EQ(FormatText(u"%.999999f", {1.0}).size(), 258u);  // "1." and 256 digits
  // The width is capped at 256, so "x" padded to 256 characters plus the '|' gives 257.
  EXPECT_EQ(FormatText(u"%-999999999s|", {u"x"}).size(), 257u);
}

// Here the format is read as UTF-8, so C3 A9 becomes U+00E9. Too few arguments still return the
// format unchanged, now widened to UTF-16. A null format gives an empty text.
TEST(Format, Utf8FormatOverload) {
  EXPECT_EQ(FormatText("%s: %u (%.1f%%)", {u"Disk", 2u, 50.0}), u"Disk: 2 (50.0%)");
  EXPECT_EQ(FormatText("caf\xC3\xA9 %s", {u"x"}), u"caf\u00E9 x");
  EXPECT_EQ(FormatText("%s%s", {u"x"}), u"%s%s");
  EXPECT_EQ(FormatText(static_cast<const char*>(nullptr)), u"");
}

}  // namespace
