// Previews and thumbnails of Office documents and archives found on a FAT volume, through the
// probe as a program runs them (its start-up installs the document readers): their text, never
// their first bytes shown as text.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "support/DocumentFixtures.h"
#include "support/Shell.h"

namespace {

#define REQUIRE_DOCUMENTS()                                                                   \
  do {                                                                                        \
    if (!DocumentFixtures::Get().Error().empty()) GTEST_SKIP() << DocumentFixtures::Get().Error(); \
  } while (0)

std::string Probe(const std::string& args) {
  int code = -1;
  const std::string out = RunShellCommand(std::string("'") + UNEARTH_PROBE + "' " + args + " 2>&1", &code);
  EXPECT_EQ(code, 0) << args << "\n" << out;
  return out;
}

// The probe's "name<TAB>value" lines.
std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) fields[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return fields;
}

TEST(DocumentPreview, OfficeDocumentsAndArchivesShowTheirText) {
  REQUIRE_DOCUMENTS();
  const DocumentFixtures& d = DocumentFixtures::Get();
  const std::pair<const char*, const char*> cases[] = {
      {"/report.docx", DocumentFixtures::kDocxWords},
      {"/totals.xlsx", DocumentFixtures::kXlsxWords},
      {"/memo.doc", DocumentFixtures::kDocWords},
      {"/notes.zip", DocumentFixtures::kZipMember},
  };
  for (const auto& [path, words] : cases) {
    SCOPED_TRACE(path);
    const std::map<std::string, std::string> preview = Fields(Probe("preview " + ShellQuote(d.Image()) + " " + path));
    EXPECT_EQ(preview.count("kind") ? preview.at("kind") : "", "161");
    const std::string text = preview.count("text") ? preview.at("text") : "";
    EXPECT_NE(text.find(words), std::string::npos) << text;
    EXPECT_NE(text.rfind("PK", 0), 0u) << "the container's bytes shown as text";
  }
}

TEST(DocumentPreview, OfficeDocumentsGetTheirTextAsThumbnail) {
  REQUIRE_DOCUMENTS();
  std::map<std::string, std::string> verdicts;
  std::istringstream lines(Probe("thumb " + ShellQuote(DocumentFixtures::Get().Image())));
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = line.substr(0, tab);
    const size_t slash = path.rfind('/');
    verdicts[path.substr(slash == std::string::npos ? 0 : slash + 1)] = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
  }
  for (const char* name : {"report.docx", "totals.xlsx", "memo.doc"}) EXPECT_EQ(verdicts[name], "made:text") << name;
}

}  // namespace
