// Previews and thumbnails of Office documents and archives found on a FAT volume, through the
// probe as a program runs them (its start-up installs the document readers): their text laid out
// as the documents lay it out, never their first bytes shown as text.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Carve/Formats/OoxmlText.h"
#include "support/DocumentFixtures.h"
#include "support/Shell.h"

namespace {

// Skips the test with the fixture's error text when the fixtures could not be set up. The
// do/while(0) wrapper makes the macro one statement, so it stays correct after an unbraced if.
#define REQUIRE_DOCUMENTS()                                                                   \
  do {                                                                                        \
    if (!DocumentFixtures::Get().Error().empty()) GTEST_SKIP() << DocumentFixtures::Get().Error(); \
  } while (0)

// Runs the probe with the given arguments and returns everything it printed. Standard error is
// merged in with 2>&1, so a failure's message shows up in the returned text.
std::string Probe(const std::string& args) {
  int code = -1;
  // Only the probe's path is quoted here. Callers must quote any argument that can hold spaces, as
  // the tests do with ShellQuote.
  const std::string out = RunShellCommand(std::string("'") + UNEARTH_PROBE + "' " + args + " 2>&1", &code);
  // EXPECT rather than ASSERT, so the output is still returned and parsed after a bad exit code.
  // The message carries the arguments and the full output.
  EXPECT_EQ(code, 0) << args << "\n" << out;
  return out;
}

// The probe's "name<TAB>value" lines.
std::map<std::string, std::string> Fields(const std::string& text) {
  // A later line with the same name replaces the earlier one. Lines without a tab are ignored.
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    // The value is everything after the first tab, so it may hold more tabs: "text\ta\tb" maps
    // "text" to "a\tb".
    if (tab != std::string::npos) fields[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return fields;
}

// Paragraphs on lines of their own, table and sheet cells separated by tabs, a sheet's numbers
// shown (the probe writes CR, LF and tab as \r, \n and \t).
TEST(DocumentPreview, OfficeDocumentsAndArchivesShowTheirText) {
  REQUIRE_DOCUMENTS();
  const DocumentFixtures& d = DocumentFixtures::Get();
  // Each case pairs a path on the volume image with the layout its text must contain.
  const std::pair<const char*, std::string> cases[] = {
      {"/report.docx", std::string(DocumentFixtures::kDocxWords) + DocumentFixtures::kDocxLayout},
      {"/budget.xlsx", DocumentFixtures::kXlsxLayout},
      {"/totals.xlsx", "this \tis \tan\texample\tspreadsheet\r\n"},
      {"/memo.doc", DocumentFixtures::kDocWords},
      {"/notes.zip", DocumentFixtures::kZipMember},
  };
  for (const auto& [path, layout] : cases) {
    SCOPED_TRACE(path);
    std::string words;
    // Escapes the expected layout the way the probe writes it. A real tab becomes the two
    // characters \t, so "a\tb\r\n" is searched for as a\tb\r\n spelled out.
    for (char c : layout) words += c == '\r' ? "\\r" : c == '\n' ? "\\n" : c == '\t' ? "\\t" : std::string(1, c);
    const std::map<std::string, std::string> preview = Fields(Probe("preview " + ShellQuote(d.Image()) + " " + path));
    // A missing field compares as "", so the failure is reported instead of at() throwing.
    EXPECT_EQ(preview.count("kind") ? preview.at("kind") : "", "161");
    const std::string text = preview.count("text") ? preview.at("text") : "";
    // A substring match: the preview may hold more text than the layout.
    EXPECT_NE(text.find(words), std::string::npos) << text;
    // rfind with position 0 tests only whether the text starts with "PK".
    EXPECT_NE(text.rfind("PK", 0), 0u) << "the container's bytes shown as text";
  }
}

TEST(DocumentPreview, OfficeDocumentsGetTheirTextAsThumbnail) {
  REQUIRE_DOCUMENTS();
  std::map<std::string, std::string> verdicts;
  // Each output line is a path, a tab, a verdict and possibly further tab-separated fields.
  std::istringstream lines(Probe("thumb " + ShellQuote(DocumentFixtures::Get().Image())));
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = line.substr(0, tab);
    const size_t slash = path.rfind('/');
    // Keys by the file's base name. If there is no second tab, npos minus the offset is huge and
    // substr keeps the rest of the line. For "/docs/report.docx\tmade:text\t9" this gives
    // "report.docx" mapped to "made:text".
    verdicts[path.substr(slash == std::string::npos ? 0 : slash + 1)] = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
  }
  // operator[] yields "" for a name the probe never listed, so that file fails here rather than
  // being passed over.
  for (const char* name : {"report.docx", "totals.xlsx", "memo.doc"}) EXPECT_EQ(verdicts[name], "made:text") << name;
}

// ---- The layout of Office Open XML text: paragraphs, breaks, run tabs and table cells of Word
// bodies and slides; a sheet's rows with shared strings, numbers, inline strings and empty
// columns; entities; XML cut anywhere.

struct XmlCase {
  // Names the case in failure messages.
  const char* what;
  std::string xml;
  std::string text;
};

TEST(OoxmlText, WordBodiesAndSlides) {
  const XmlCase cases[] = {
      {"paragraphs", "<w:body><w:p><w:r><w:t>Quarterly report</w:t></w:r></w:p><w:p><w:r><w:t>Line two</w:t></w:r></w:p>",
       "Quarterly report\r\nLine two\r\n"},
      {"runs, a run's tab and break; a tab stop is no tab",
       "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t xml:space=\"preserve\">a </w:t>"
       "</w:r><w:r><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:p>",
       "a \tb\r\nc\r\n"},
      {"a table: cells by tabs, rows by lines, a cell of two paragraphs",
       "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>Item</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>Amount</w:t></w:r></w:p></w:tc>"
       "</w:tr><w:tr><w:tc><w:p><w:r><w:t>Rent</w:t></w:r></w:p><w:p><w:r><w:t>(May)</w:t></w:r></w:p></w:tc><w:tc><w:p>"
       "<w:r><w:t>1200</w:t></w:r></w:p></w:tc></w:tr></w:tbl>",
       "Item\tAmount\r\nRent\r\n(May)\t1200\r\n"},
      {"one-letter words and digits are words",
       "<w:p><w:r><w:t>I</w:t></w:r><w:r><w:t xml:space=\"preserve\"> paid </w:t></w:r><w:r><w:t>5</w:t></w:r></w:p>",
       "I paid 5\r\n"},
      {"entities, a comment and field codes",
       "<w:p><!-- <w:t>hidden</w:t> --><w:r><w:instrText>PAGE</w:instrText><w:t>R&amp;D &lt;3&gt; &#233;t&#xE9; &bogus;</w:t>"
       "</w:r></w:p>",
       "R&D <3> \xC3\xA9t\xC3\xA9 &bogus;\r\n"},
      {"slides, a blank line between them",
       "<p:sld><a:p><a:r><a:t>Title</a:t></a:r></a:p><a:p><a:r><a:t>one</a:t></a:r><a:br/><a:r><a:t>two</a:t></a:r></a:p>"
       "</p:sld><p:sld><a:p><a:r><a:t>Next</a:t></a:r></a:p></p:sld>",
       "Title\r\none\r\ntwo\r\n\r\nNext\r\n\r\n"},
      {"cut inside a tag", "<w:p><w:r><w:t>whole</w:t></w:r></w:p><w:p><w:r><w:t>cu", "whole\r\ncu"},
      {"cut inside an entity", "<w:t>a &am", "a &am"},
  };
  // Each output is compared whole, so extra or missing line ends fail too.
  for (const XmlCase& c : cases) EXPECT_EQ(WordprocessingText(c.xml), c.text) << c.what;
}

TEST(OoxmlText, SheetsWithSharedStringsNumbersAndGaps) {
  // The expectations below require rich-text runs to be joined into one item, an empty si to keep
  // its index as "", and rPh text to be dropped.
  const std::vector<std::string> shared = SharedStringItems(
      "<sst><si><t>Item</t></si><si><r><t>Am</t></r><r><t>ount</t></r></si><si/><si><t>Rent</t><rPh><t>renuto</t></rPh>"
      "</si></sst>");
  // ASSERT because the worksheet cases look strings up by index in this table.
  ASSERT_EQ(shared, (std::vector<std::string>{"Item", "Amount", "", "Rent"}));
  // For example, C1 is the third column, so 7 follows two tabs. E1's boolean 1 shows as TRUE after
  // one more tab for empty column D.
  const XmlCase cases[] = {
      {"strings and numbers",
       "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
       "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>3</v></c><c r=\"B2\" s=\"4\"><f>SUM(B3:B9)</f><v>1200.5</v></c></row>",
       "Item\tAmount\r\nRent\t1200.5\r\n"},
      {"empty columns keep their places; an empty row is left out",
       "<row r=\"1\"><c r=\"C1\"><v>7</v></c><c r=\"E1\" t=\"b\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\" s=\"1\"/></row>"
       "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>inline</t></is></c><c r=\"B3\" t=\"str\"><v>text</v></c></row>",
       "\t\t7\t\tTRUE\r\ninline\ttext\r\n"},
      {"cells without references follow each other", "<row><c><v>1</v></c><c><v>2</v></c></row>", "1\t2\r\n"},
      {"an index out of the table, or not a number, names nothing",
       "<row><c r=\"A1\" t=\"s\"><v>9</v></c><c r=\"B1\" t=\"s\"><v>-1</v></c><c r=\"C1\"><v>3</v></c></row>", "\t\t3\r\n"},
      {"a column far away is a few tabs on", "<row><c r=\"A1\"><v>1</v></c><c r=\"XFD1\"><v>2</v></c></row>",
       "1" + std::string(16, '\t') + "2\r\n"},
  };
  // Every case reads from the one shared-string table checked above.
  for (const XmlCase& c : cases) EXPECT_EQ(WorksheetText(c.xml, shared), c.text) << c.what;
}

}  // namespace
