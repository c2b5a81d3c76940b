// A FAT32 volume image holding Office documents and an archive, made once per test program:
// report.docx (python-docx: two paragraphs and a table), budget.xlsx (written by hand: strings,
// numbers and an inline string), totals.xlsx and memo.doc (the Excel 2007 and Word 97 samples of the
// mimetype package) and notes.zip (zip), copied in with mtools under a fixed clock; and a second
// image holding a TIFF and report.docx. Removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/Shell.h"

class DocumentFixtures {
 public:
  static const DocumentFixtures& Get() {
    static DocumentFixtures fixtures;
    return fixtures;
  }
  // Empty when the image was made.
  const std::string& Error() const { return error_; }
  std::string Image() const { return dir_ + "/docs.img"; }
  // A 64 MiB FAT32 volume holding beach.tif (a 400 x 300 picture, uncompressed TIFF) and
  // report.docx, for the screenshots of the results page and the preview window.
  std::string TiffAndDocxImage() const { return dir_ + "/tiffdocx.img"; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  // Words each document's own text holds, for its preview and thumbnail.
  static constexpr const char* kDocxWords = "Quarterly report for the third quarter";
  // report.docx's second paragraph and its table, and budget.xlsx's sheet (a number, a decimal
  // number, an inline string and an empty column), as the preview lays them out.
  static constexpr const char* kDocxLayout =
      " of the year, with figures and remarks\r\nLine two of the report\r\nItem\tAmount\r\nRent\t1200\r\n";
  static constexpr const char* kXlsxLayout = "Item\tAmount\r\nRent\t1200\r\nGroceries\t310.5\t\tweekly\r\n";
  static constexpr const char* kXlsxWords = "example";
  static constexpr const char* kDocWords = "Simple doc from Libre Writer";
  static constexpr const char* kZipMember = "minutes-2021.txt";

  ~DocumentFixtures() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

 private:
  DocumentFixtures() {
    const std::string samples = "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/";
    if (!std::filesystem::exists(samples + "doc.doc") || !std::filesystem::exists(samples + "xlsx.xlsx")) {
      error_ = "the mimetype package's samples are missing (" + samples + ")";
      return;
    }
    char pattern[] = "/tmp/unearth-documents-XXXXXX";
    if (!mkdtemp(pattern)) {
      error_ = "no temporary folder";
      return;
    }
    dir_ = pattern;
    int code = -1;
    const std::string out = RunShellCommand(
        "( set -e; cd '" + dir_ + "'; export MTOOLS_SKIP_CHECK=1; "
        // Under a fixed clock, so the files and their dates (and pictures of them) are the same on
        // every run.
        "ft() { faketime '2021-03-04 05:06:08' \"$@\"; }; "
        "ft /usr/bin/python3 -c \"import docx\n"
        "d = docx.Document()\n"
        "d.add_paragraph('" + std::string(kDocxWords) + " of the year, with figures and remarks')\n"
        "d.add_paragraph('Line two of the report')\n"
        "t = d.add_table(rows=2, cols=2)\n"
        "for (r, c), v in {(0, 0): 'Item', (0, 1): 'Amount', (1, 0): 'Rent', (1, 1): '1200'}.items(): t.cell(r, c).text = v\n"
        "d.save('report.docx')\"; "
        "ft /usr/bin/python3 " UNEARTH_SOURCE_DIR "/tests/fixtures/make-budget-xlsx.py budget.xlsx; "
        "cp '" + samples + "xlsx.xlsx' totals.xlsx; cp '" + samples + "doc.doc' memo.doc; "
        "mkdir notes; seq 1 400 > notes/" + std::string(kZipMember) + "; seq 1 300 > notes/agenda.txt; "
        "ft zip -q -X -0 notes.zip notes/" + std::string(kZipMember) + " notes/agenda.txt; "
        "truncate -s 100M docs.img; ft mkfs.fat --invariant -F 32 -s 1 -n DOCS docs.img >/dev/null; "
        "ft mcopy -i docs.img report.docx totals.xlsx budget.xlsx memo.doc notes.zip ::/; "
        "/usr/bin/convert -seed 7 -size 400x300 plasma:fractal -depth 8 -compress none beach.tif; "
        "ft mkfs.fat -C --invariant -F 32 -n PHOTOS tiffdocx.img 65536 >/dev/null; "
        "ft mcopy -i tiffdocx.img beach.tif report.docx ::/ ) 2>&1",
        &code);
    if (code != 0) error_ = "the document image could not be made: " + out;
  }

  std::string dir_;
  std::string error_;
};
