// unearth-probe image SRC DST [--start S --count N] [--answer yes|no] [--margin BYTES]
//     [--no-space-check] [--fail-lba A-B] [--fail-write-at K] [--stop-after K]
//
// Copies the device or image SRC (or sectors S to S + N - 1 of it) into the raw image DST as the
// disk-clone edition does: ChooseCloneTarget with DST as the save dialog's answer (questions answer
// --answer, default yes), then the deep-scan reader with the clone handler, headless.
// --margin replaces the free-space margin, --no-space-check drops the check; --fail-lba makes reads
// of sectors A..B fail, --fail-write-at makes the K-th image write fail (EIO), --stop-after presses
// Stop after the K-th block was written.
//
// Prints "refused" when the target was refused, else "blocks ok N", "blocks failed N",
// "blocks total N", "image path P", "image length L"; then "message<TAB>text" for every message shown
// (line breaks as " | ") and "state N". Exit 0 only for a complete copy whose every write, fsync and
// close succeeded; 1 when refused or not complete; 2 for a usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "Recover/DiskImage.h"
#include "DiskAccess/SectorIo.h"
#include "Platform/HeadlessUiBridge.h"
#include "Probe.h"
#include "ProbeStore.h"

namespace {

struct ImageOptions {
  std::string source;
  std::string target;
  uint64_t start = 0;
  uint64_t count = 0;  // 0: to the end
  uint32_t answer = 1;
  bool spaceCheck = true;
  int64_t margin = -1;
};

uint64_t g_imageFailFirst = 1;  // no failing sectors while first > last
uint64_t g_imageFailLast = 0;
std::atomic<uint64_t> g_writeCalls{0};
uint64_t g_failWriteAt = 0;
uint64_t g_imageStopAfter = 0;
std::string g_target;
ScanState* g_state = nullptr;

ssize_t FailingPieceReader(int fd, void* buffer, size_t bytes, uint64_t offset) {
  const uint64_t first = offset / 512;
  const uint64_t last = (offset + bytes - 1) / 512;
  if (first <= g_imageFailLast && last >= g_imageFailFirst) {
    errno = EIO;
    return -1;
  }
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

ssize_t ScriptedWriter(int fd, const void* buffer, size_t bytes, off_t offset) {
  const uint64_t call = g_writeCalls.fetch_add(1) + 1;
  if (call == g_failWriteAt) {
    errno = EIO;
    return -1;
  }
  const ssize_t n = pwrite(fd, buffer, bytes, offset);
  if (n >= 0 && call == g_imageStopAfter && g_state) SetScanState(*g_state, kScanStopRequested);
  return n;
}

bool PickTarget(std::u16string_view, std::u16string_view, std::u16string& path) {
  path = Utf8ToUtf16(g_target);
  return true;
}

int ImageUsage() {
  std::fprintf(stderr,
               "usage: unearth-probe image SRC DST [--start S --count N] [--answer yes|no] [--margin BYTES] "
               "[--no-space-check] [--fail-lba A-B] [--fail-write-at K] [--stop-after K]\n");
  return 2;
}

bool ParseImageOptions(const ProbeArgs& args, ImageOptions& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--start" && hasValue) {
      out.start = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (a == "--count" && hasValue) {
      out.count = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (a == "--answer" && hasValue) {
      const std::string v = args[++i];
      if (v != "yes" && v != "no") return false;
      out.answer = v == "yes" ? 1 : 0;
    } else if (a == "--margin" && hasValue) {
      out.margin = static_cast<int64_t>(std::strtoull(args[++i].c_str(), nullptr, 10));
    } else if (a == "--no-space-check") {
      out.spaceCheck = false;
    } else if (a == "--fail-lba" && hasValue) {
      const std::string v = args[++i];
      const size_t dash = v.find('-');
      if (dash == std::string::npos) return false;
      g_imageFailFirst = std::strtoull(v.substr(0, dash).c_str(), nullptr, 10);
      g_imageFailLast = std::strtoull(v.substr(dash + 1).c_str(), nullptr, 10);
    } else if (a == "--fail-write-at" && hasValue) {
      g_failWriteAt = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (a == "--stop-after" && hasValue) {
      g_imageStopAfter = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (a.rfind("--", 0) == 0) {
      return false;
    } else if (out.source.empty()) {
      out.source = a;
    } else if (out.target.empty()) {
      out.target = a;
    } else {
      return false;
    }
  }
  return !out.source.empty() && !out.target.empty();
}

std::string ImageLine(const std::u16string& text) {
  std::string line = Utf16ToUtf8(text);
  std::string out;
  for (const char c : line) {
    if (c == '\n') {
      out += " | ";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

int ProbeImage(const ProbeArgs& args) {
  ImageOptions options;
  if (!ParseImageOptions(args, options)) return ImageUsage();
  // An image beyond the file-size limit fails its write (EFBIG) instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  std::u16string configError;
  InitSoftCfg(configError);  // the language texts, when the package lies beside the probe
  PrepareProbeConfig();
  SetBaseCfgValue(u"Version", u"DiskClone");

  VolumeRecord device;
  if (const int failed = MakeProbeScanDevice(options.source, options.start, options.count, device)) return failed;

  HeadlessUiBridge bridge;
  bridge.SetMessageAnswer(options.answer);
  InstallUiBridge(&bridge);
  std::atomic<uint32_t> state{kScanRunning};
  g_state = &state;
  g_target = options.target;
  SetCloneTargetPicker(PickTarget);
  SetCloneSpaceRuleForTest(options.spaceCheck, options.margin);
  if (g_imageFailLast >= g_imageFailFirst) SetPieceReaderForTest(FailingPieceReader);
  if (g_failWriteAt != 0 || g_imageStopAfter != 0) SetCloneWriterForTest(ScriptedWriter);

  const uint64_t imageBytes = (device.startSector + device.sectorCount) * kSectorSize;
  const bool chosen = ChooseCloneTarget(imageBytes, std::u16string(kCloneDefaultName), device.devicePath) == 1;
  CloneResult result;
  if (chosen) {
    SetScanDevice(device);
    ShowDeepScanSettings();
    StartDeepScanThreads(&state);
    JoinDeepScan();
    result = LastCloneResult();
  }
  bridge.Stop();
  InstallUiBridge(nullptr);
  SetPieceReaderForTest(nullptr);
  SetCloneWriterForTest(nullptr);
  g_state = nullptr;

  if (!chosen) {
    std::printf("refused\n");
  } else {
    std::printf("blocks ok %u\nblocks failed %u\nblocks total %u\n", result.blocksGood, result.blocksFailed,
                result.blocksTotal);
    struct stat st {};
    const std::string written = Utf16ToUtf8(result.writtenPath);
    const bool exists = !written.empty() && stat(written.c_str(), &st) == 0;
    std::printf("image path %s\nimage length %lld\n", written.c_str(), exists ? static_cast<long long>(st.st_size) : -1LL);
  }
  for (const auto& m : bridge.ShownMessages()) std::printf("message\t%s\n", ImageLine(m.text).c_str());
  std::printf("state %u\n", state.load());
  return chosen && result.complete ? 0 : 1;
}
