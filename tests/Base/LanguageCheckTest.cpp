// The language check: every key the sources ask the language for has an English text, and no
// English text holds a Chinese, Japanese or Korean character. Keys are found where the sources
// name them: literals given to GetLangText or LangTextOr, to the functions and lambdas that pass
// one of their parameters on to them (Lang, Tell, ShowViewMessage, ...), to ShowMessage as a
// single word, in the arrays and variables whose elements reach GetLangText, and beside a
// Chinese fallback text ("Key", "文本"). Keys made at run time are walked by the dialog tests.
// A key looked up for a count (GetLangCountText, and what passes a parameter on to it) has its
// singular beside it ("Key_One") with the same placeholders, and a text with a singular is looked
// up only for a count. Texts formatted in place with
// FormatText get as many arguments as they have placeholders, and every line of the language
// file keeps the file's rules (no blank before the ':', no " //" inside a text, no key given twice).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <fstream>
#include <map>
#include <set>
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

// The printf-style placeholders of a text in their order, each as written ("%u", "%llu", "%.2f");
// "%%" is none.
std::vector<std::string> PlaceholderSpecs(const std::string& text) {
  std::vector<std::string> specs;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && std::string_view("-+ #0123456789.hlLIjzt").find(text[j]) != std::string_view::npos)
      ++j;
    if (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) specs.push_back(text.substr(i, j + 1 - i));
    i = j;
  }
  return specs;
}

// How many placeholders a text has; "%%" is none.
int CountPlaceholders(const std::string& text) { return static_cast<int>(PlaceholderSpecs(text).size()); }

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

// Whether the UTF-8 text holds a character of the CJK blocks (U+2E80..U+9FFF, U+AC00..U+D7AF,
// U+F900..U+FAFF, U+FF00..U+FFEF): lead bytes E2 BA.. to E9, EA B0.. to ED 9E, EF A4..AB, EF BC..BF.
bool HasCjk(const std::string& text) {
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
    if ((a == 0xE2 && b >= 0xBA) || (a >= 0xE3 && a <= 0xE9) || (a == 0xEA && b >= 0xB0) || a == 0xEB ||
        a == 0xEC || (a == 0xED && b <= 0x9E) || (a == 0xEF && ((b >= 0xA4 && b <= 0xAB) || b >= 0xBC)))
      return true;
  }
  return false;
}

// The source with Qt's literal wrappers taken away: QStringLiteral("x") reads as u"x".
std::string PlainLiterals(const std::string& src) {
  static const std::regex wrapped(
      R"re(\b(?:QStringLiteral|QString::fromLatin1|QString::fromUtf8|QLatin1String)\s*\(\s*("(?:[^"\\]|\\.)*")\s*\))re");
  return std::regex_replace(src, wrapped, "u$1");
}

// The end of the literal that starts at `at` (a '"'), one past its closing quote.
size_t SkipLiteral(const std::string& src, size_t at) {
  for (size_t i = at + 1; i < src.size(); ++i) {
    if (src[i] == '\\') ++i;
    else if (src[i] == '"') return i + 1;
  }
  return src.size();
}

// The word literals (u"Key", "Key") directly inside the parenthesised list that opens at `open`,
// not those of calls nested in it; ternaries and several arguments are all looked at.
std::vector<std::string> TopLevelWords(const std::string& src, size_t open) {
  static const std::regex word("[A-Za-z][A-Za-z0-9_]*");
  std::vector<std::string> words;
  int depth = 0;
  for (size_t i = open; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '"') {
      const size_t end = SkipLiteral(src, i);
      const std::string text = src.substr(i + 1, end - i - 2);
      if (depth == 1 && std::regex_match(text, word)) words.push_back(text);
      i = end - 1;
    } else if (c == '\'') {
      i = std::min(src.size() - 1, i + (src[i + 1] == '\\' ? 3 : 2));
    } else if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if (c == ')' || c == '}' || c == ']') {
      if (--depth == 0) break;
    }
  }
  return words;
}

// The names of the functions and lambdas that look one of their parameters up in the language
// (directly or through another such function), each with whether it is declared in a header
// (callable from every file) or local to its file.
struct Wrappers {
  std::set<std::string> global;
  std::map<std::string, std::set<std::string>> local;  // file -> names
};

// The identifiers in the first argument of every call of `name` in the text.
std::set<std::string> FirstArgumentsOf(const std::string& text, const std::string& name) {
  std::set<std::string> out;
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
    size_t i = at + name.size();
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || text[i] != '(') continue;
    int depth = 0;
    for (size_t k = i + 1; k < text.size(); ++k) {
      const char c = text[k];
      if (c == '(' || c == '[' || c == '{') ++depth;
      else if ((c == ')' || c == ']' || c == '}') && depth-- == 0) break;
      else if (c == ',' && depth == 0) break;
      else if ((std::isalpha(static_cast<unsigned char>(c)) || c == '_') &&
               !(std::isalnum(static_cast<unsigned char>(text[k - 1])) || text[k - 1] == '_')) {
        size_t e = k;
        while (e < text.size() && (std::isalnum(static_cast<unsigned char>(text[e])) || text[e] == '_')) ++e;
        out.insert(text.substr(k, e - k));
        k = e - 1;
      }
    }
  }
  return out;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The position of the bracket that closes the one at `open`, literals skipped; npos when none.
size_t Closing(const std::string& src, size_t open) {
  int depth = 0;
  for (size_t i = open; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '"') i = SkipLiteral(src, i) - 1;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if ((c == ')' || c == ']' || c == '}') && --depth == 0) return i;
  }
  return std::string::npos;
}

// An identifier followed by '(' (a call or a definition), or a lambda `name = [...](`, with the
// position of its '('. Comments and literals are skipped.
struct Opening {
  std::string name;
  size_t nameAt;
  size_t open;
};
std::vector<Opening> Openings(const std::string& src) {
  std::vector<Opening> out;
  for (size_t i = 0; i < src.size();) {
    const char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (c == '"') {
      i = SkipLiteral(src, i);
    } else if (c == '\'') {
      i += i + 1 < src.size() && src[i + 1] == '\\' ? 4 : 3;
    } else if (IsWordChar(c) && (i == 0 || !IsWordChar(src[i - 1]))) {
      size_t e = i;
      while (e < src.size() && IsWordChar(src[e])) ++e;
      const std::string name = src.substr(i, e - i);
      size_t k = e;
      while (k < src.size() && std::isspace(static_cast<unsigned char>(src[k]))) ++k;
      if (k < src.size() && src[k] == '=' && k + 1 < src.size() && src[k + 1] != '=') {
        size_t l = k + 1;
        while (l < src.size() && std::isspace(static_cast<unsigned char>(src[l]))) ++l;
        if (l < src.size() && src[l] == '[') {
          const size_t captureEnd = Closing(src, l);
          size_t m = captureEnd == std::string::npos ? src.size() : captureEnd + 1;
          while (m < src.size() && std::isspace(static_cast<unsigned char>(src[m]))) ++m;
          if (m < src.size() && src[m] == '(') out.push_back({name, i, m});
        }
      } else if (k < src.size() && src[k] == '(' && !std::isdigit(static_cast<unsigned char>(c))) {
        out.push_back({name, i, k});
      }
      i = e;
    } else {
      ++i;
    }
  }
  return out;
}

// The opening starts a definition (its list is followed by a body): the parameter names and the
// body's first 400 characters.
bool DefinitionAt(const std::string& src, const Opening& opening, std::vector<std::string>& parameters, std::string& body) {
  const size_t close = Closing(src, opening.open);
  if (close == std::string::npos) return false;
  size_t k = close + 1;
  // Qualifiers and a trailing return type may stand between the list and the body.
  while (k < src.size() && (std::isspace(static_cast<unsigned char>(src[k])) || IsWordChar(src[k]) ||
                            std::string_view(":<>&*-").find(src[k]) != std::string_view::npos))
    ++k;
  if (k >= src.size() || src[k] != '{') return false;
  parameters.clear();
  const std::string list = src.substr(opening.open + 1, close - opening.open - 1);
  std::stringstream pieces(list);
  for (std::string piece; std::getline(pieces, piece, ',');) {
    piece = piece.substr(0, piece.find('='));
    size_t e = piece.size();
    while (e > 0 && !IsWordChar(piece[e - 1])) --e;
    size_t b = e;
    while (b > 0 && IsWordChar(piece[b - 1])) --b;
    if (e > b) parameters.push_back(piece.substr(b, e - b));
  }
  body = src.substr(k, 400);
  return !parameters.empty();
}

// `lookups`: the functions that look their first argument up; `plain`: functions that are no
// wrappers of them whatever their bodies seem to pass on (a body read as its first 400
// characters may run into the next definition).
Wrappers FindWrappers(const std::map<fs::path, std::string>& sources,
                      const std::map<fs::path, std::vector<Opening>>& openings, const std::set<std::string>& lookups,
                      const std::set<std::string>& plain) {
  struct Definition {
    std::string name;
    fs::path file;
    std::vector<std::string> parameters;
    std::string body;
  };
  std::vector<Definition> definitions;
  std::set<std::string> declaredInHeaders;
  for (const auto& [path, src] : sources) {
    for (const Opening& opening : openings.at(path)) {
      if (path.extension() == ".h") declaredInHeaders.insert(opening.name);
      Definition d{opening.name, path, {}, {}};
      if (d.name == "if" || d.name == "for" || d.name == "while" || d.name == "switch" || d.name == "catch") continue;
      if (plain.count(d.name)) continue;
      if (DefinitionAt(src, opening, d.parameters, d.body)) definitions.push_back(std::move(d));
    }
  }
  // A name found in a file is a lookup there; declared in a header, it is one everywhere.
  Wrappers wrappers;
  wrappers.global = lookups;
  for (bool grew = true; grew;) {
    grew = false;
    for (const Definition& d : definitions) {
      std::set<std::string>& local = wrappers.local[d.file.string()];
      if (local.count(d.name) || wrappers.global.count(d.name)) continue;
      bool looksUp = false;
      for (const std::set<std::string>* names : {&wrappers.global, &local})
        for (const std::string& lookup : *names) {
          const std::set<std::string> arguments = FirstArgumentsOf(d.body, lookup);
          for (const std::string& parameter : d.parameters) looksUp = looksUp || arguments.count(parameter);
        }
      if (!looksUp) continue;
      grew = true;
      if (declaredInHeaders.count(d.name)) wrappers.global.insert(d.name);
      else local.insert(d.name);
    }
  }
  return wrappers;
}

struct KeyUse {
  std::string key;
  std::string where;
};

// Every key the sources name (see the top of this file); with `counted`, only those looked up for
// a count.
std::vector<KeyUse> FindKeyUses(const fs::path& sourceRoot, bool counted = false) {
  std::map<fs::path, std::string> sources;
  for (const auto& entry : fs::recursive_directory_iterator(sourceRoot)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h")) sources[entry.path()] = PlainLiterals(ReadText(entry.path()));
  }
  std::map<fs::path, std::vector<Opening>> openings;
  for (const auto& [path, src] : sources) openings[path] = Openings(src);
  const std::set<std::string> lookups{"GetLangText", "LangTextOr"}, countLookups{"GetLangCountText"};
  const Wrappers wrappers = counted ? FindWrappers(sources, openings, countLookups, lookups)
                                    : FindWrappers(sources, openings, lookups, {});
  static const std::regex shown(R"re(\bShowMessage\s*\(\s*u"([A-Za-z][A-Za-z0-9]*)")re");
  static const std::regex fallbackPair(R"re("([A-Za-z][A-Za-z0-9_]*)"\s*,\s*(?:u8|u)?"((?:[^"\\]|\\.)*)")re");
  static const std::regex indexed(R"re(\bGetLangText\s*\(\s*(k\w+)\s*\[)re");
  static const std::regex variable(R"re(\bGetLangText\s*\(\s*(?:\w+(?:\.|->))*(\w+)\s*\))re");
  std::vector<KeyUse> uses;
  for (const auto& [path, src] : sources) {
    const auto where = [&, &src = src, &path = path](size_t pos) {
      return fs::relative(path, sourceRoot).string() + ":" +
             std::to_string(1 + std::count(src.begin(), src.begin() + static_cast<long>(pos), '\n'));
    };
    const auto local = wrappers.local.find(path.string());
    std::set<std::string> arrays, variables;
    for (const Opening& opening : openings[path]) {
      if (!wrappers.global.count(opening.name) && (local == wrappers.local.end() || !local->second.count(opening.name)))
        continue;
      // A definition names no key: its list holds parameters, not literals.
      for (const std::string& key : TopLevelWords(src, opening.open)) uses.push_back({key, where(opening.nameAt)});
    }
    if (counted) continue;  // counts are looked up only through GetLangCountText
    for (std::sregex_iterator it(src.begin(), src.end(), shown), end; it != end; ++it)
      uses.push_back({(*it)[1], where(it->position())});
    for (std::sregex_iterator it(src.begin(), src.end(), fallbackPair), end; it != end; ++it)
      if (HasCjk((*it)[2])) uses.push_back({(*it)[1], where(it->position())});
    for (std::sregex_iterator it(src.begin(), src.end(), indexed), end; it != end; ++it) arrays.insert((*it)[1]);
    for (std::sregex_iterator it(src.begin(), src.end(), variable), end; it != end; ++it) variables.insert((*it)[1]);
    // The elements of this file's arrays, and the whole literals given to its variables, that
    // GetLangText reads.
    for (const std::string& array : arrays) {
      const std::regex init("\\b" + array + R"re(\s*\[[^\]]*\]\s*=\s*)re");
      for (std::sregex_iterator it(src.begin(), src.end(), init), end; it != end; ++it) {
        const size_t brace = src.find('{', static_cast<size_t>(it->position() + it->length()));
        if (brace == std::string::npos) continue;
        for (const std::string& key : TopLevelWords(src, brace)) uses.push_back({key, where(it->position())});
      }
    }
    for (const std::string& name : variables) {
      const std::regex assigned("\\b" + name + R"re(\s*=\s*u"([A-Za-z][A-Za-z0-9_]*)"\s*[;,)])re");
      for (std::sregex_iterator it(src.begin(), src.end(), assigned), end; it != end; ++it)
        uses.push_back({(*it)[1], where(it->position())});
    }
  }
  // One use per place: a wrapper's key beside its Chinese fallback is found twice.
  std::sort(uses.begin(), uses.end(), [](const KeyUse& a, const KeyUse& b) { return std::tie(a.where, a.key) < std::tie(b.where, b.key); });
  uses.erase(std::unique(uses.begin(), uses.end(), [](const KeyUse& a, const KeyUse& b) { return a.where == b.where && a.key == b.key; }),
             uses.end());
  return uses;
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
    if (HasCjk(text)) result.problems.push_back(where + ": key " + key + " has Chinese, Japanese or Korean text");
  }

  const std::vector<KeyUse> countUses = FindKeyUses(sourceRoot, true);
  std::set<std::pair<std::string, std::string>> counted;
  for (const KeyUse& use : countUses) counted.insert({use.where, Lower(use.key)});
  for (const KeyUse& use : FindKeyUses(sourceRoot)) {
    ++result.keyUses;
    if (!texts.count(Lower(use.key))) result.problems.push_back(use.where + ": key " + use.key + " has no text");
    // A text with a singular counts: looked up without its count, it reads "1 files".
    else if (texts.count(Lower(use.key) + "_one") && !counted.count({use.where, Lower(use.key)}))
      result.problems.push_back(use.where + ": key " + use.key + " has a singular but is looked up without its count");
  }
  for (const KeyUse& use : countUses) {
    const auto plural = texts.find(Lower(use.key));
    if (plural == texts.end()) continue;  // reported above
    const auto singular = texts.find(Lower(use.key) + "_one");
    if (singular == texts.end())
      result.problems.push_back(use.where + ": key " + use.key + " counts but has no singular " + use.key + "_One");
    else if (PlaceholderSpecs(singular->second) != PlaceholderSpecs(plural->second))
      result.problems.push_back(use.where + ": key " + use.key + "_One has other placeholders than " + use.key);
  }

  static const std::regex formatted(
      R"re(\bFormatText\s*\(\s*(?:GetLangText\s*\(\s*u"([^"\\]*)"|GetLangCountText\s*\(\s*u"([^"\\]*)"\s*,[^()]*(?:\([^()]*\)[^()]*)*)\s*\)\s*([,)]))re");
  for (const auto& entry : fs::recursive_directory_iterator(sourceRoot)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string src = ReadText(entry.path());
    const auto where = [&](size_t pos) {
      return fs::relative(entry.path(), sourceRoot).string() + ":" +
             std::to_string(1 + std::count(src.begin(), src.begin() + static_cast<long>(pos), '\n'));
    };
    for (std::sregex_iterator it(src.begin(), src.end(), formatted), end; it != end; ++it) {
      const std::string key = (*it)[1].matched ? (*it)[1] : (*it)[2];
      const auto text = texts.find(Lower(key));
      if (text == texts.end()) continue;  // reported above
      int args = 0;
      if ((*it)[3] == ",") {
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
               "  FormatText(GetLangCountText(u\"Two\", n), {a});\n"
               "  GetLangCountText(u\"Counted\", Size(files));\n"
               "  GetLangText(u\"Counted\");\n"
               "}\n");
  // Keys that reach the language through a function, a lambda, an array, a variable, and beside
  // a Chinese fallback; literals of other calls are no keys.
  CfgWriteText(src / "Sub/Ways.cpp",
               "namespace {\n"
               "QString Lang(const char16_t* key) { return Q(GetLangText(key)); }\n"
               "QString Pick(const char* name, const char* fallback) { return LangTextOr(QString::fromLatin1(name), fallback); }\n"
               "constexpr const char16_t* kNames[] = {u\"OK\", u\"InArray\"};\n"
               "}\n"
               "void G(bool b) {\n"
               "  auto say = [&](int n, const char16_t* which) { Tell(n, Lang(which)); };\n"
               "  Lang(b ? u\"Ternary\" : u\"OK\");\n"
               "  Pick(\"ByFunction\", \"\xE6\x96\x87\");\n"
               "  say(2, u\"ByLambda\");\n"
               "  Q(GetLangText(kNames[1]));\n"
               "  step = u\"ByVariable\";\n"
               "  Q(GetLangText(result.step));\n"
               "  const Row rows[] = {{1, \"Paired\", \"\xE6\x96\x87\xE4\xBB\xB6\"}};\n"
               "  GetSoftCfg(u\"NotAKey\");\n"
               "  Other(u\"NotAKeyEither\", Lang(u\"OK\"));\n"
               "  auto files = [](const char16_t* key, int n) { return GetLangCountText(key, n); };\n"
               "  files(u\"OK\", 2);\n"
               "}\n");
  CfgWriteText(temp.Path() / "EN.txt",
               "// comment\n"
               "OK:OK\n"
               "Two:%s has %u%% done\n"
               "One:only %s\n"
               "Bad :blank before the colon\n"
               "Cut:text // lost\n"
               "ok:again\n"
               "Han:\xE6\x96\x87\xE4\xBB\xB6\n"
               "Counted:%u things\n"
               "Counted_One:one thing\n");
  const CheckResult result = CheckLanguage(src, temp.Path() / "EN.txt");
  const std::string all = Joined(result.problems);
  EXPECT_NE(all.find("Use.cpp:3: key NoSuchKey has no text"), std::string::npos) << all;
  EXPECT_NE(all.find("Use.cpp:4: key Mistyped has no text"), std::string::npos) << all;
  EXPECT_NE(all.find("Use.cpp:7: key Two has 2 placeholders but gets 1 arguments"), std::string::npos) << all;
  EXPECT_NE(all.find("EN.txt:5: blank in the key"), std::string::npos) << all;
  EXPECT_NE(all.find("EN.txt:6: \" //\" inside the text"), std::string::npos) << all;
  EXPECT_NE(all.find("EN.txt:7: key ok given twice"), std::string::npos) << all;
  EXPECT_NE(all.find("EN.txt:8: key Han has Chinese, Japanese or Korean text"), std::string::npos) << all;
  for (const char* key : {"Ternary", "ByFunction", "ByLambda", "InArray", "ByVariable", "Paired"})
    EXPECT_NE(all.find("key " + std::string(key) + " has no text"), std::string::npos) << key << "\n" << all;
  EXPECT_EQ(all.find("NotAKey"), std::string::npos) << all;
  // Counts: their singulars, with the same placeholders.
  EXPECT_NE(all.find("Use.cpp:11: key Two has 2 placeholders but gets 1 arguments"), std::string::npos) << all;
  EXPECT_NE(all.find("Use.cpp:11: key Two counts but has no singular Two_One"), std::string::npos) << all;
  EXPECT_NE(all.find("Use.cpp:12: key Counted_One has other placeholders than Counted"), std::string::npos) << all;
  EXPECT_NE(all.find("Ways.cpp:18: key OK counts but has no singular OK_One"), std::string::npos) << all;
  EXPECT_NE(all.find("Use.cpp:13: key Counted has a singular but is looked up without its count"), std::string::npos) << all;
  EXPECT_EQ(result.problems.size(), 18u) << all;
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
