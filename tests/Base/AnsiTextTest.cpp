/*
 * Checks how legacy byte text becomes UTF-16. DecodeAnsiTextAs keeps bytes that form strict UTF-8,
 * and otherwise reads them in a named code page, or in windows-1252 when the name is empty or
 * unknown. DecodeCodePageText takes a numeric code page. DecodeAnsiText reads its page from the
 * AnsiCodePage setting of the config store.
 */
#include <gtest/gtest.h>

#include <string>

#include "Base/AnsiText.h"
#include "Base/ConfigStore.h"

namespace {

TEST(AnsiText, Utf8WhenValidElseTheLegacyCodePage) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view codePage;
    std::u16string expected;
  };
  // Overlong and cut sequences count as invalid UTF-8, so each of their bytes is read singly as a
  // code page character. A byte that windows-1252 leaves unassigned becomes U+FFFD.
  const Case cases[] = {
      {"ascii", "Hello", "", u"Hello"},
      {"valid utf-8 stays utf-8", "Caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "", u"Caf\u00E9 \u4E2D \U0001F600"},
      {"windows-1252 by default", "Caf\xE9 \x80 \x93x\x94", "", u"Caf\u00E9 \u20AC \u201Cx\u201D"},
      {"an overlong form is not utf-8", "\xC0\xAF", "", u"\u00C0\u00AF"},
      {"a cut sequence is not utf-8", "ab\xE4\xB8", "", u"ab\u00E4\u00B8"},
      {"bytes 1252 leaves undefined", "a\x81" "b", "", u"a\uFFFD" "b"},
      {"the text ends at its NUL", std::string("ab\0cd", 5), "", u"ab"},
      {"a named code page", "\xCF\xF0\xE8", "WINDOWS-1251", u"\u041F\u0440\u0438"},
      {"an unknown code page falls back", "\xE9", "NO-SUCH-PAGE", u"\u00E9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeAnsiTextAs(c.bytes.data(), c.bytes.size(), c.codePage), c.expected) << c.name;
  }
  // A null pointer gives empty text even with a nonzero length.
  EXPECT_EQ(DecodeAnsiTextAs(nullptr, 5, ""), u"");
}

// A declared code page decodes the bytes, plain ASCII ones as they stand, up to the first NUL.
TEST(AnsiText, DeclaredCodePageDecodesTheBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t codePage;
    std::u16string expected;
  };
  const Case cases[] = {
      {"ascii in 1252", "Ann Author", 1252, u"Ann Author"},
      {"ascii ends at its NUL", std::string("Bob\0Editor", 10), 1252, u"Bob"},
      {"1252 above ascii", "Caf\xE9 \x80", 1252, u"Caf\u00E9 \u20AC"},
      {"1251", "\xCF\xF0\xE8", 1251, u"\u041F\u0440\u0438"},
      {"utf-8", "Caf\xC3\xA9", 65001, u"Caf\u00E9"},
      {"shift-jis", "\x83\x65\x83\x58\x83\x67", 932, u"\u30C6\u30B9\u30C8"},
      {"ascii bytes in a page that is not ascii above them", "ab", 932, u"ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeCodePageText(c.bytes.data(), c.bytes.size(), c.codePage), c.expected) << c.name;
  }
}

TEST(AnsiText, TheSettingChoosesTheCodePage) {
  ResetConfigStore();
  const std::string cyrillic = "\xCF\xF0\xE8";
  // With a fresh store no page is set, so the bytes are read as windows-1252. The second reset
  // keeps the setting from reaching later tests.
  EXPECT_EQ(DecodeAnsiText(cyrillic.data(), cyrillic.size()), u"\u00CF\u00F0\u00E8");
  SetBaseCfgValue(u"AnsiCodePage", u"windows-1251");
  EXPECT_EQ(DecodeAnsiText(cyrillic.data(), cyrillic.size()), u"\u041F\u0440\u0438");
  ResetConfigStore();
}

}  // namespace
