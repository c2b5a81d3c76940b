// Thumbnail speed and memory through the preview worker's own path, beside the peer tools.
//
//   bench_ThumbnailBench [DIR]
//
// DIR holds the JPEGs to use; when it is missing or has none, twelve camera-like 6000 x 4000
// photos (about 8 MB each) are made there with ImageMagick first. The files are laid into a raw
// image at sector-aligned places with gaps, and one worker thread makes their thumbnails from the
// image through requests, extents and ReadFoundFileBytes, as it does for a scanned disk. Then
// `djpeg -scale 1/8` and `convert -limit thread 1 F -thumbnail 118x118` run on each file, one at a
// time. Prints thumbnails per second of each, and the worker's peak RSS growth.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/FoundFileStore.h"
#include "Platform/HeadlessUiBridge.h"
#include "Recover/PreviewQueue.h"
#include "ScanSave/EngineSeams.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long CurrentRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::vector<fs::path> Jpegs(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".jpg") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool MakePhotos(const fs::path& dir) {
  std::printf("making 12 camera-like photos in %s ...\n", dir.c_str());
  std::fflush(stdout);
  const std::string d = dir.string();
  std::string script = "set -e; cd '" + d + "'; /usr/bin/convert -seed 3 -size 6000x4000 plasma:fractal -quality 92 "
                       "-sampling-factor 2x2 p00.jpg; ";
  for (int i = 1; i < 12; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%02d.jpg", i);
    script += "/usr/bin/convert p00.jpg -roll +" + std::to_string(337 * i) + "+" + std::to_string(211 * i) +
              " -attenuate 0.4 +noise Gaussian -quality 92 " + name + "; ";
  }
  return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

double TimePerFile(const std::vector<fs::path>& files, const std::string& before, const std::string& after) {
  const auto start = Clock::now();
  for (const fs::path& f : files) {
    const std::string command = before + " '" + f.string() + "' " + after + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "unearth-thumbnail-bench";
  fs::create_directories(dir);
  std::vector<fs::path> files = Jpegs(dir);
  if (files.empty()) {
    if (!MakePhotos(dir)) {
      std::fprintf(stderr, "could not make the photos (ImageMagick missing?)\n");
      return 1;
    }
    files = Jpegs(dir);
  }

  // The raw image: each file at a sector boundary after a 1 MiB gap.
  const fs::path image = dir / "laid.img";
  std::ofstream out(image, std::ios::binary | std::ios::trunc);
  std::vector<PreviewRequest> requests;
  uint64_t largest = 0;
  FoundFileStore store;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    const uint64_t at = ((static_cast<uint64_t>(out.tellp()) + (1 << 20)) + 511) / 512 * 512;
    out.seekp(static_cast<std::streamoff>(at));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    PreviewRequest r;
    r.kind = kRequestThumbnail;
    r.itemIndex = 3;
    r.itemId = static_cast<uint32_t>(requests.size() + 1);
    r.location = at / 512;
    r.size = bytes.size();
    r.type = 46;
    r.record.typeId = 46;
    r.record.size = bytes.size();
    r.extents.push_back({0, 0, at / 512, (bytes.size() + 511) / 512, false});
    r.haveExtents = true;
    r.generation = store.generation.load();
    requests.push_back(std::move(r));
    largest = std::max<uint64_t>(largest, bytes.size());
  }
  // The image ends on a whole sector with a gap, as a disk would go on past the last file.
  const uint64_t imageBytes = (static_cast<uint64_t>(out.tellp()) + (1 << 20)) / 512 * 512;
  out.seekp(static_cast<std::streamoff>(imageBytes - 1));
  out.put('\0');
  out.close();
  VolumeRecord device;
  device.devicePath = Utf8ToUtf16(image.string());
  device.deviceKind = kDeviceKindImageFile;
  device.sectorCount = (imageBytes + 511) / 512;
  for (PreviewRequest& r : requests) r.device = device;

  HeadlessUiBridge bridge;
  InstallUiBridge(&bridge);
  std::mutex lock;
  size_t made = 0, done = 0;
  PreviewService service;
  StartPreviewWorker(service, store);
  // Outcomes are counted here instead of being written to a store.
  bridge.UnregisterTarget(service.outcomeTarget);
  service.outcomeTarget = bridge.RegisterTarget([&](uint32_t msg, uint64_t, int64_t lParam) -> int64_t {
    if (msg == WM_PREVIEW_OUTCOME) {
      std::lock_guard<std::mutex> g(lock);
      ++done;
      if ((lParam & 3) == kPreviewReady) ++made;
    }
    return 0;
  });
  const long rssBefore = CurrentRssKiB();
  const long peakBefore = PeakRssKiB();
  const auto start = Clock::now();
  for (PreviewRequest& r : requests) QueuePreviewRequest(service, std::move(r));
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (done == files.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peakGrowth = PeakRssKiB() - std::max(peakBefore, rssBefore);
  StopPreviewWorker(service);
  bridge.Stop();
  InstallUiBridge(nullptr);

  const double djpeg = TimePerFile(files, "djpeg -scale 1/8 -outfile /dev/null", "");
  const std::string thumb = (dir / "peer-thumb.jpg").string();
  const double convert = TimePerFile(files, "/usr/bin/convert -limit thread 1", "-thumbnail 118x118 '" + thumb + "'");
  fs::remove(image);
  fs::remove(thumb);

  std::printf("files\t%zu (largest %.1f MB)\n", files.size(), largest / 1e6);
  std::printf("worker\t%zu made\t%.2f thumbs/s\tpeak RSS growth %.1f MiB\n", made, files.size() / seconds,
              peakGrowth / 1024.0);
  if (djpeg > 0) std::printf("djpeg -scale 1/8\t%.2f files/s\n", files.size() / djpeg);
  if (convert > 0) std::printf("convert -thumbnail\t%.2f files/s\n", files.size() / convert);
  return made == files.size() ? 0 : 1;
}
