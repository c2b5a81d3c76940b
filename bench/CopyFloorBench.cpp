// What the system calls of a recovery of many small files cost by themselves, without reading any
// source: 10,000 files of 700 to 799 bytes written into one new folder of the target, once with the
// calls a plain copier makes per file (create, write, close) and once with those a recovery makes
// so that no file bears its real name before it is whole (create under the unfinished name, write,
// fstat for the file's identity, set its times, close, then rename it without replacing anything).
// The two run in turn, RUNS times each; the medians and the median of the pair-by-pair ratios are
// printed. A recovery cannot take less than its line, whatever else it does.
// Usage: bench_CopyFloorBench TARGET_FOLDER [RUNS]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kFiles = 10000;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Writes the files into a new folder below `target`, the recovery's way when `guarded`; seconds.
double WriteFiles(const std::string& target, int run, bool guarded) {
  const std::string folder = target + "/floor-" + std::to_string(run) + (guarded ? "-guarded" : "-plain");
  if (mkdir(folder.c_str(), 0755) != 0) {
    std::perror(folder.c_str());
    std::exit(1);
  }
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char bytes[800];
  std::fill(std::begin(bytes), std::end(bytes), 'x');
  const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dat";
    const std::string made = guarded ? name + ".unearth-part" : name;
    const int fd = openat(folderFd, made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes, 700 + i % 100) != 700 + i % 100) {
      std::perror(made.c_str());
      std::exit(1);
    }
    if (guarded) {
      struct stat st {};
      fstat(fd, &st);
      futimens(fd, times);
    }
    close(fd);
    if (guarded && renameat2(folderFd, made.c_str(), folderFd, name.c_str(), RENAME_NOREPLACE) != 0) {
      std::perror(name.c_str());
      std::exit(1);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(folderFd);
  std::filesystem::remove_all(folder);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_CopyFloorBench TARGET_FOLDER [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  WriteFiles(argv[1], -1, true);  // warm-up
  std::vector<double> plain, guarded, ratios;
  for (int run = 0; run < runs; ++run) {
    guarded.push_back(WriteFiles(argv[1], run, true));
    plain.push_back(WriteFiles(argv[1], run, false));
    ratios.push_back(guarded.back() / plain.back());
  }
  std::printf("%d files, %d pairs: create-write-close median %.3f s; the recovery's calls median %.3f s; "
              "ratio median %.2f (min %.2f, max %.2f)\n",
              kFiles, runs, Median(plain), Median(guarded), Median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}
