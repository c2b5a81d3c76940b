// Every language key of the search, rename and deep-scan settings dialogs has an English text, and
// the formatted ones take the arguments their callers pass.
#include <gtest/gtest.h>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "DialogsTestSupport.h"

namespace {

TEST(SettingsDialogsLanguage, EveryKeyHasAnEnglishText) {
  SkinTestApp();
  const char16_t* keys[] = {
      u"FileSearchSet", u"InputNameKey", u"FileBigSize", u"CreateBigTime", u"FixBigTime", u"OK", u"Cancel",
      u"FileBigName", u"Rename", u"InputFileSizeErr", u"FileSizeErr", u"FileCreateTimeErr", u"FileFixTimeErr",
      u"FileAccessTimeErr", u"Tpl270_1085", u"ParamSet", u"Close", u"ScanLbaErr", u"ScanRangeErr", u"ScanSizeErr",
      u"ScanRangeOverDisk", u"PriorityStartInputErr", u"PrioritySizeInputErr", u"PriorityStartErr",
      u"PrioritySizeErr", u"Tpl264_1067", u"Tpl264_1068", u"Tpl264_3", u"Tpl264_4", u"Tpl264_1084",
      u"Tpl268_1069", u"Tpl268_1071", u"Tpl268_1074", u"Tpl268_1076", u"Tpl268_1082", u"Tpl268_1083",
      u"Tpl268_1085", u"Tpl268_1086", u"Tpl268_1087", u"Tpl268_1088", u"Tpl268_1089", u"Tpl268_1090",
      u"Tpl268_1092", u"Tpl268_1091", u"Tpl268_1093", u"Tpl268_1094",
  };
  // On failure the key is added to the message, each char16_t narrowed to a char, which keeps
  // these ASCII keys readable.
  for (const char16_t* key : keys) EXPECT_FALSE(GetLangText(key).empty()) << std::string(key, key + std::u16string_view(key).size());
  const std::u16string over = GetLangText(u"ScanRangeOverDisk");
  // 3906250000 is above the largest signed 32-bit value, so this checks that the 64-bit argument a
  // caller passes is printed in full rather than cut short.
  const std::u16string shown = FormatText(over, {uint64_t{3906250000}});
  // A result differing from the raw text shows the text has a placeholder that took the argument;
  // the find below checks every digit appears.
  EXPECT_NE(shown, over);
  EXPECT_NE(shown.find(u"3906250000"), std::u16string::npos);
}

}  // namespace
