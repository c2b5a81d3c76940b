// The listing of an NTFS volume of many files next to `fls -r -p` on the same image, both as whole
// processes in interleaved pairs: time and peak memory, with the ratio probe / fls pair by pair.
//
//   bench_NtfsListBench [IMAGE] [--fs ntfs|fat32] [--files N] [--to FOLDER] [--runs N] [--probe PATH] [--gen PATH]
//
// Without IMAGE a 1 GiB volume is made in FOLDER (default /dev/shm, else $TMPDIR) with mkntfs and
// filled with N small files (default 200,000) by the NTFS fixture generator, and removed at the
// end with what the generator wrote beside it. With --fs fat32 the volume is made by mkfs.fat and
// the files, in folders of 1,000, are copied in by mtools. The image is read once into the page cache; then
// `unearth-probe list IMAGE` and `fls -r -p IMAGE` run in turn. Skips (exit 0) when fls, or
// for a volume to be made mkntfs or the generator, is missing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchImage.h"
#include "ProcessPair.h"

namespace {

bool OnPath(const std::string& program) {
  return std::system(("command -v " + ShellQuote(program) + " > /dev/null 2>&1").c_str()) == 0;
}

int Skip(const std::string& why) {
  std::printf("skipped: %s\n", why.c_str());
  return 0;
}

// Lines of a program's listing of the image, -1 when it failed.
long ListingLines(const std::string& command) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return -1;
  long lines = 0;
  for (int c; (c = std::fgetc(pipe)) != EOF;) lines += c == '\n';
  return pclose(pipe) == 0 ? lines : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string image;
  std::string folder = ScratchFolder();
  std::string probe = BesideThisProgram(argv[0], "unearth-probe");
  std::string generator = BesideThisProgram(argv[0], "ntfs_fixture_gen");
  std::string filesText = "200000";
  std::string runsText = "7";
  std::string fsText = "ntfs";
  ReadBenchArguments(argc, argv,
                     {{"files", &filesText}, {"to", &folder}, {"runs", &runsText}, {"probe", &probe}, {"gen", &generator},
                      {"fs", &fsText}},
                     image);
  const bool fat = fsText == "fat32";
  if (!fat && fsText != "ntfs") {
    std::fprintf(stderr, "--fs is ntfs or fat32\n");
    return 2;
  }
  const long files = std::atol(filesText.c_str());
  const int runs = std::atoi(runsText.c_str());
  if (!OnPath("fls")) return Skip("fls (sleuthkit) is not installed");
  if (access(probe.c_str(), X_OK) != 0) return Skip(probe + " is not built");
  const std::string made = folder + "/unearth-ntfs-list-bench-" + std::to_string(getpid());
  if (image.empty()) {
    if (fat && (!OnPath("mkfs.fat") || !OnPath("mcopy"))) return Skip("mkfs.fat or mcopy (dosfstools, mtools) is not installed");
    if (!fat && !OnPath("mkntfs")) return Skip("mkntfs (ntfs-3g) is not installed");
    if (!fat && access(generator.c_str(), X_OK) != 0) return Skip(generator + " is not built");
    std::filesystem::create_directories(made);
    image = made + "/v.img";
    std::printf("making a 1 GiB %s volume with %ld files in %s ...\n", fsText.c_str(), files, made.c_str());
    std::fflush(stdout);
    const std::string make =
        fat ? "truncate -s 1G " + ShellQuote(image) + " && mkfs.fat -F 32 " + ShellQuote(image) +
                  " > /dev/null 2>&1 && mkdir -p " + ShellQuote(made + "/gen") + " && cd " + ShellQuote(made + "/gen") +
                  " && i=0 && while [ $i -lt " + std::to_string(files) +
                  " ]; do d=d$((i / 1000)); [ -d $d ] || mkdir $d; echo x > $d/f$i.txt; i=$((i + 1)); done && mcopy -s -i " +
                  ShellQuote(image) + " d* ::/ > /dev/null 2>&1"
            : "truncate -s 1G " + ShellQuote(image) + " && mkntfs -F -f -q " + ShellQuote(image) + " > /dev/null 2>&1 && " +
                  ShellQuote(generator) + " " + ShellQuote(image) + " " + ShellQuote(made + "/gen") + " --many " +
                  std::to_string(files) + " > /dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      std::filesystem::remove_all(made);
      std::fprintf(stderr, "cannot make the volume in %s\n", made.c_str());
      return 1;
    }
    // Only the image is needed: the generator's copies of the files go at once.
    std::filesystem::remove_all(made + "/gen");
  }
  CatSeconds(image);  // into the page cache
  const long probeLines = ListingLines(ShellQuote(probe) + " list " + ShellQuote(image));
  const long flsLines = ListingLines("fls -r -p " + ShellQuote(image));
  const PairFigures f = RunPairs({probe, "list", image}, {"fls", "-r", "-p", image}, runs);
  std::printf("image %s: the probe lists %ld lines, fls %ld\n", image.c_str(), probeLines, flsLines);
  std::printf("A = unearth-probe list, B = fls -r -p\n");
  PrintPairs("list", "fls -r -p", f);
  if (image.rfind(made, 0) == 0) std::filesystem::remove_all(made);
  return f.ok && probeLines > 0 && flsLines > 0 ? 0 : 1;
}
