// Document carving speed: the deep scan's block pass (matcher, file-end checkers, pending list and
// tail buffer, hit table) over an in-memory image of document samples laid again and again: OLE2
// Word, Excel and PowerPoint files, zip archives, OOXML and OpenDocument files, RAR archives and
// the PDFs beside them. Three passes: with the OLE2, zip and RAR checkers and the document readers
// they run on every document they size (author, date and first words); with the checkers but no
// readers; and with neither (hits then sized by the gap rule).
//
// Each pass runs several rounds, the three in turn each round, and the fastest round of each
// counts: one pass takes some tens of milliseconds, which a single stall on the machine would
// swamp.
//
// Usage: bench_DocCarveBench [MiB, default 512] [rounds, default 7] [extra files...]
// The samples are those of carve_vs_photorec.py's document image that are installed; each lies at
// a sector boundary after a gap of 1 to 16 sectors, of zeros and of random bytes in turn.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CarveBenchPass.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Formats/FileCheckers.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "ScanSave/EngineSeams.h"

namespace {

// OLE2 (every compound file is matched as 36, retyped by its checker), the zip family, RAR.
constexpr uint32_t kCheckedTypes[] = {36, 37, 38, 61, 62, 89, 118};
// The types whose documents carry readers: Word, Excel, PowerPoint, docx, xlsx, pptx, zip, RAR.
constexpr uint32_t kReaderTypes[] = {36, 87, 90, 37, 38, 89, 61, 62};

std::vector<carvebench::Sample> LoadSamples(int argc, char** argv) {
  const std::string forensics = "/usr/share/forensics-samples/original-files/";
  const std::string mime = "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/";
  std::vector<std::string> patterns = {forensics + "text1/*", forensics + "text2/*"};
  for (const char* name : {"doc.doc", "xls.xls", "ppt.ppt", "docx.docx", "docx.1.docx", "xlsx.xlsx", "xlsx.1.xlsx",
                           "xlsx.2.xlsx", "pptx.pptx", "odt.odt", "ods.ods", "odp.odp", "odg.odg", "odf.odf",
                           "odc.odc", "ott.ott", "ots.ots", "otp.otp", "otg.otg"})
    patterns.push_back(mime + name);
  for (const char* path : {"/usr/share/clamav-testfiles/clam.zip", "/usr/share/clamav-testfiles/clam.ppt",
                           "/usr/share/clamav-testfiles/clam.doc", "/usr/share/clamav-testfiles/clam.xls",
                           "/usr/share/doc/afl++-doc/afl/testcases/archives/common/zip/*.zip",
                           "/usr/share/doc/afl++-doc/afl/testcases/archives/common/rar/*.rar"})
    patterns.push_back(path);
  for (int i = 3; i < argc; ++i) patterns.push_back(argv[i]);
  return carvebench::LoadSamples(patterns);
}

void PrintPass(const char* name, const carvebench::PassResult& r, double bytes) {
  std::printf("%-22s %8.0f %8.3f %8.3f %8llu %8llu %8llu %12llu %10.1f\n", name, bytes / r.seconds / 1e6, r.seconds,
              r.pendingSeconds, static_cast<unsigned long long>(r.hits), static_cast<unsigned long long>(r.sized),
              static_cast<unsigned long long>(r.chunkCopies), static_cast<unsigned long long>(r.checkerCopied),
              carvebench::CopiedKiBPerHit(r));
}

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const auto samples = LoadSamples(argc, argv);
  if (samples.empty()) {
    std::fprintf(stderr, "no document samples installed (scripts/install-deps)\n");
    return 1;
  }
  carvebench::ImageLayout layout;
  layout.variedGaps = true;
  uint64_t placed = 0;
  const std::vector<uint8_t> image = carvebench::LayImage(samples, mib << 20, layout, placed);
  InitTypeNames();
  carvebench::BlockPass(image);  // warm-up: page the image in
  carvebench::PassResult full, checkersOnly, stubbed;
  auto keepFastest = [](carvebench::PassResult& best, const carvebench::PassResult& one) {
    if (best.seconds == 0 || one.seconds < best.seconds) best = one;
  };
  for (int round = 0; round < rounds; ++round) {
    RegisterFileCheckers();  // checkers and readers back
    keepFastest(full, carvebench::BlockPass(image));
    for (uint32_t type : kReaderTypes) {
      SetDocumentReader(type, nullptr);
      SetPreviewTextReader(type, nullptr);
    }
    keepFastest(checkersOnly, carvebench::BlockPass(image));
    for (uint32_t type : kCheckedTypes) SetCarveChecker(type, nullptr);
    keepFastest(stubbed, carvebench::BlockPass(image));
  }
  FreeTailBuffer();
  const double bytes = static_cast<double>(image.size());
  std::printf("image %zu MiB, %zu samples, %llu files placed, fastest of %d rounds\n", image.size() >> 20,
              samples.size(), static_cast<unsigned long long>(placed), rounds);
  // "pending s": the pending list and the tail buffer's copies, of the pass's seconds.
  std::printf("%-22s %8s %8s %8s %8s %8s %8s %12s %10s\n", "pass", "MB/s", "s", "pending s", "hits", "sized",
              "chunks", "checker B", "KiB/hit");
  PrintPass("checkers and readers", full, bytes);
  PrintPass("checkers only", checkersOnly, bytes);
  PrintPass("neither", stubbed, bytes);
  std::printf("with checkers and readers: %.0f %% of the speed without them\n", 100.0 * stubbed.seconds / full.seconds);
  return 0;
}
