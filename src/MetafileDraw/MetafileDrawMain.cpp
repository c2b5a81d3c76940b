// unearth-metafile: the metafile drawer. The imaging kit starts it for each WMF or EMF it is asked
// to decode (Recover/Imaging/MetafileDrawer.h): a fault of the libraries that read metafiles ends
// this process and costs the file its picture, nothing else.
//
//   unearth-metafile BOX MAXSIDE  < metafile  > header + pixels
//
// BOX 0 draws the metafile at its own size, else fitted into BOX x BOX; no side passes MAXSIDE.
// Output (MetafileWire.h): the header, then width x height RGBA pixels. Any exit but 0 means no
// picture.
//
// Before it reads a byte it limits itself: address space, CPU time, no file writes, few open
// files, no core dump, a lower CPU priority; every inherited descriptor but the three standard
// ones is closed.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "MetafileDraw/MetafileDraw.h"
#include "Recover/Imaging/MetafileWire.h"

namespace {

void Limit(int resource, rlim_t value) {
  const rlimit limit{value, value};
  if (setrlimit(resource, &limit) != 0) _exit(kMetafileExitSetup);
}

void LimitSelf() {
  Limit(RLIMIT_CORE, 0);
  Limit(RLIMIT_FSIZE, 0);
  Limit(RLIMIT_CPU, kMetafileCpuSeconds);
  Limit(RLIMIT_AS, kMetafileAddressSpace);
  // A write past the file-size limit fails with EFBIG instead of ending the process: the font
  // cache may try to write, and failing that is harmless.
  signal(SIGXFSZ, SIG_IGN);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  Limit(RLIMIT_NOFILE, 32);
  // Behind the program's own threads for the CPU: a grid of thumbnails being drawn never slows
  // the window.
  setpriority(PRIO_PROCESS, 0, 10);
}

bool ReadAll(std::vector<uint8_t>& bytes) {
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read(0, chunk, sizeof chunk);
    if (n == 0) return !bytes.empty();
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (bytes.size() + static_cast<size_t>(n) > kMetafileMaxInput) return false;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

bool WriteAll(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size) {
    const ssize_t n = write(1, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendPicture(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  uint8_t header[kMetafileHeaderBytes];
  EncodeMetafileHeader(width, height, header);
  return WriteAll(header, sizeof header) && WriteAll(rgba.data(), rgba.size());
}

}  // namespace

int main(int argc, char** argv) {
  LimitSelf();
  if (argc != 3) return kMetafileExitSetup;
  const unsigned long box = std::strtoul(argv[1], nullptr, 10);
  const unsigned long maxSide = std::strtoul(argv[2], nullptr, 10);
  if (box > kMetafileMaxSide || maxSide == 0 || maxSide > kMetafileMaxSide) return kMetafileExitSetup;
  std::vector<uint8_t> bytes;
  if (!ReadAll(bytes)) return kMetafileExitUndrawable;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  const int drawn =
      DrawMetafile(bytes, static_cast<uint32_t>(box), static_cast<uint32_t>(maxSide), width, height, rgba);
  if (drawn != kMetafileExitDrawn) return drawn;
  return SendPicture(width, height, rgba) ? kMetafileExitDrawn : kMetafileExitUndrawable;
}
