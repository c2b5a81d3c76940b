// The language check: every key that the sources pass as a literal to GetLangText (or, as a
// single word, to ShowMessage) has an English text, texts formatted in place with FormatText get
// as many arguments as they have placeholders, and every line of the language file keeps the
// file's rules (no blank before the ':', no " //" inside a text, no key given twice).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigFixture.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// printf-style placeholders of a text; "%%" is none.
int CountPlaceholders(const std::string& text) {
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && std::string_view("-+ #0123456789.hlLIjzt").find(text[j]) != std::string_view::npos)
      ++j;
    if (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++count;
    i = j;
  }
  return count;
}

// The number of top-level elements of the braced list that starts at `open` ('{'), or -1.
int CountBracedArguments(const std::string& src, size_t open) {
  int depth = 0;
  int count = 0;
  bool any = false;
  for (size_t i = open; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '"' || c == '\'') {  // skip literals
      for (++i; i < src.size() && src[i] != c; ++i)
        if (src[i] == '\\') ++i;
      any = true;
      continue;
    }
    if (c == '{' || c == '(' || c == '[') {
      if (depth++ == 0 && c == '{') continue;
    } else if (c == '}' || c == ')' || c == ']') {
      if (--depth == 0) return any ? count + 1 : 0;
    } else if (c == ',' && depth == 1) {
      ++count;
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) any = true;
  }
  return -1;
}

struct CheckResult {
  std::vector<std::string> problems;
  int keyUses = 0;
};

CheckResult CheckLanguage(const fs::path& sourceRoot, const fs::path& langFile) {
  CheckResult result;
  std::map<std::string, std::string> texts;  // lower-cased key -> text
  std::istringstream lines(ReadText(langFile));
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string where = langFile.filename().string() + ":" + std::to_string(number);
    if (line.empty() || line.rfind("//", 0) == 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      result.problems.push_back(where + ": not a Key:text line");
      continue;
    }
    const std::string key = line.substr(0, colon);
    const std::string text = line.substr(colon + 1);
    if (key.find_first_of(" \t") != std::string::npos)
      result.problems.push_back(where + ": blank in the key before ':'");
    if (text.find(" //") != std::string::npos || text.find("\t//") != std::string::npos)
      result.problems.push_back(where + ": \" //\" inside the text would cut it");
    if (!texts.emplace(Lower(key), text).second) result.problems.push_back(where + ": key " + key + " given twice");
  }

  static const std::regex keyUse(R"re(\b(GetLangText|ShowMessage)\s*\(\s*u"([^"\\]*)")re");
  static const std::regex formatted(R"re(\bFormatText\s*\(\s*GetLangText\s*\(\s*u"([^"\\]*)"\s*\)\s*([,)]))re");
  static const std::regex singleWord("[A-Za-z][A-Za-z0-9]*");
  for (const auto& entry : fs::recursive_directory_iterator(sourceRoot)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string src = ReadText(entry.path());
    const auto where = [&](size_t pos) {
      return fs::relative(entry.path(), sourceRoot).string() + ":" +
             std::to_string(1 + std::count(src.begin(), src.begin() + static_cast<long>(pos), '\n'));
    };
    for (std::sregex_iterator it(src.begin(), src.end(), keyUse), end; it != end; ++it) {
      const std::string key = (*it)[2];
      if ((*it)[1] == "ShowMessage" && !std::regex_match(key, singleWord)) continue;  // a fixed text
      ++result.keyUses;
      if (!texts.count(Lower(key)))
        result.problems.push_back(where(it->position()) + ": key " + key + " has no text");
    }
    for (std::sregex_iterator it(src.begin(), src.end(), formatted), end; it != end; ++it) {
      const std::string key = (*it)[1];
      const auto text = texts.find(Lower(key));
      if (text == texts.end()) continue;  // reported above
      int args = 0;
      if ((*it)[2] == ",") {
        size_t open = static_cast<size_t>(it->position() + it->length());
        while (open < src.size() && std::isspace(static_cast<unsigned char>(src[open]))) ++open;
        if (open >= src.size() || src[open] != '{') continue;  // arguments built elsewhere
        args = CountBracedArguments(src, open);
      }
      const int wanted = CountPlaceholders(text->second);
      if (args != wanted)
        result.problems.push_back(where(it->position()) + ": key " + key + " has " + std::to_string(wanted) +
                                  " placeholders but gets " + std::to_string(args) + " arguments");
    }
  }
  return result;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

const fs::path kSourceDir = UNEARTH_SOURCE_DIR;
const fs::path kEnglish = kSourceDir / "package/Lang/EN.txt";

TEST(LanguageCheck, EveryKeyOfTheSourcesHasAnEnglishText) {
  const CheckResult result = CheckLanguage(kSourceDir / "src", kEnglish);
  EXPECT_TRUE(result.problems.empty()) << Joined(result.problems);
  EXPECT_GT(result.keyUses, 0);
}

TEST(LanguageCheck, FindsEveryKindOfFault) {
  CfgTempFolder temp;
  const fs::path src = temp.Path() / "src";
  CfgWriteText(src / "Sub/Use.cpp",
               "void F() {\n"
               "  GetLangText(u\"OK\");\n"
               "  ShowMessage(GetLangText(u\"NoSuchKey\"));\n"
               "  ShowMessage(u\"Mistyped\");\n"
               "  ShowMessage(u\"\xE6\x96\x87\xE4\xBB\xB6 fixed text, not a key\");\n"
               "  FormatText(GetLangText(u\"Two\"), {a, F(b, c)});\n"
               "  FormatText(GetLangText(u\"Two\"), {Pick(x)});\n"
               "  FormatText(GetLangText(u\"ok\"));\n"
               "  FormatText(GetLangText(u\"One\"), {u\"a,b\"});\n"
               "  FormatText(GetLangText(u\"One\"), args);\n"
               "}\n");
  CfgWriteText(temp.Path() / "EN.txt",
               "// comment\n"
               "OK:OK\n"
               "Two:%s has %u%% done\n"
               "One:only %s\n"
               "Bad :blank before the colon\n"
               "Cut:text // lost\n"
               "ok:again\n");
  const CheckResult result = CheckLanguage(src, temp.Path() / "EN.txt");
  const std::string all = Joined(result.problems);
  EXPECT_NE(all.find("Use.cpp:3: key NoSuchKey has no text"), std::string::npos) << all;
  EXPECT_NE(all.find("Use.cpp:4: key Mistyped has no text"), std::string::npos) << all;
  EXPECT_NE(all.find("Use.cpp:7: key Two has 2 placeholders but gets 1 arguments"), std::string::npos) << all;
  EXPECT_NE(all.find("EN.txt:5: blank in the key"), std::string::npos) << all;
  EXPECT_NE(all.find("EN.txt:6: \" //\" inside the text"), std::string::npos) << all;
  EXPECT_NE(all.find("EN.txt:7: key ok given twice"), std::string::npos) << all;
  EXPECT_EQ(result.problems.size(), 6u) << all;
  EXPECT_EQ(result.keyUses, 8);
}

// A copy of the English file without one key that the sources use fails the check.
TEST(LanguageCheck, FailsWhenTheEnglishFileLosesAKey) {
  CfgTempFolder temp;
  const std::string english = ReadText(kEnglish);
  std::istringstream in(english);
  std::string copy, line;
  while (std::getline(in, line))
    if (line.rfind("ServerIpErr:", 0) != 0) copy += line + "\n";
  ASSERT_NE(copy.size(), english.size());
  CfgWriteText(temp.Path() / "EN.txt", copy);
  CfgWriteText(temp.Path() / "src/Report.cpp", "ShowMessage(GetLangText(u\"ServerIpErr\"));\n");
  const CheckResult result = CheckLanguage(temp.Path() / "src", temp.Path() / "EN.txt");
  ASSERT_EQ(result.problems.size(), 1u) << Joined(result.problems);
  EXPECT_NE(result.problems[0].find("ServerIpErr"), std::string::npos);
}

}  // namespace
