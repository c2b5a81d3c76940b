// Throughput of the one read path against dd on the same file, both from the page cache.
// Usage: bench_ReadSectorsBench [image]   (default: a 2 GiB file made in /tmp and removed after)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Base/TextConvert.h"
#include "DiskAccess/SectorIo.h"
#include "ScanSave/EngineSeams.h"

namespace {
// Times reading the whole image through ReadSectors, one block of kBlockSectors sectors per call,
// after a first pass that warms the page cache, then times dd over the same file and prints both
// rates in MB/s and their ratio. With no argument it first writes a 2 GiB file and removes it at
// the end.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}
}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  std::string path = argc > 1 ? argv[1] : "/tmp/unearth-bench-2g.img";
  const bool made = argc <= 1;
  // 2 << 30 bytes is 2 GiB, so the loop below makes 256 writes of 8 MiB each.
  const uint64_t size = uint64_t{2} << 30;
  if (made) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) { std::perror("create"); return 1; }
    std::vector<char> chunk(8 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + (i >> 9));
    for (uint64_t done = 0; done < size; done += chunk.size())
      if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) { std::perror("write"); return 1; }
    close(fd);
  }
  OwnedDiskHandle owned;
  if (!OpenImageFile(Utf8ToUtf16(path), owned.Get())) { std::fprintf(stderr, "cannot open %s\n", path.c_str()); return 1; }
  // lastLba is the index of the last sector, so the count is one more.
  const uint64_t sectors = owned.Get().lastLba + 1;
  std::vector<char> buffer(static_cast<size_t>(kBlockSectors) * kSectorSize);

  auto readAll = [&] {
    for (uint64_t lba = 0; lba < sectors; lba += kBlockSectors) ReadSectors(owned.Get(), buffer.data(), lba, kBlockSectors);
  };
  readAll();  // warm the page cache
  auto start = std::chrono::steady_clock::now();
  readAll();
  // Bytes over seconds over 1e6 gives decimal MB/s: 2 GiB read in 1 s gives about 2147.
  double ours = static_cast<double>(sectors * kSectorSize) / Seconds(start) / 1e6;

  std::string dd = "dd if='" + path + "' of=/dev/null bs=8M 2>/dev/null";
  start = std::chrono::steady_clock::now();
  if (std::system(dd.c_str()) != 0) std::fprintf(stderr, "dd failed\n");
  // The same byte count is used for dd, so the ratio compares elapsed times only; dd's time also
  // includes starting the shell.
  double theirs = static_cast<double>(sectors * kSectorSize) / Seconds(start) / 1e6;

  std::printf("ReadSectors: %.0f MB/s   dd bs=8M: %.0f MB/s   ratio: %.0f %% (target >= 80 %%)\n", ours,
              theirs, 100.0 * ours / theirs);
  // Only a file this run made is removed; a named image is kept.
  if (made) unlink(path.c_str());
  return 0;
}
