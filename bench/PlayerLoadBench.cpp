// How long the player takes from Open to the loaded report (and to the first picture) for a media
// file streamed from its runs, with sound and pictures going nowhere. The preview pane's play
// button should answer within about 200 ms for a small clip.
//
//   bench_PlayerLoadBench MEDIA [--rounds N]
//
// MEDIA (for one, clip.mp4 of tests/fixtures/make-media.sh) is copied into a temporary image,
// padded to whole sectors, and played from there N times (default 10), a new player each time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Player/HeadlessPlayerWindow.h"
#include "Player/MpvPlayerKernel.h"
#include "ScanSave/EngineSeams.h"

namespace {

double Ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  InstallEngineSeams();
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_PlayerLoadBench MEDIA [--rounds N]\n");
    return 2;
  }
  int rounds = 10;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const uint64_t size = bytes.size();
  bytes.resize((size + 511) / 512 * 512, '\0');
  char image[] = "/tmp/unearth-playbench-XXXXXX";
  const int fd = mkstemp(image);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 1;
  close(fd);

  std::vector<double> loads, pictures;
  for (int round = 0; round < rounds; ++round) {
    MediaSource source;
    source.size = size;
    FileExtent run;
    run.sectorCount = bytes.size() / 512;
    source.extents = {run};
    source.device.devicePath = std::u16string(image, image + std::char_traits<char>::length(image));
    source.device.sectorCount = run.sectorCount;
    HeadlessPlayerWindow window;
    auto* player = new MpvPlayerKernel;
    player->SetVideoWindow(&window);
    player->AddOption("ao", "null");
    if (!player->Initialize()) return 1;
    const auto opened = std::chrono::steady_clock::now();
    player->Open(std::move(source));
    const int loaded = window.WaitForAny(*player, {kPlayerEventLoaded, kPlayerEventReady, kPlayerEventError}, 10000);
    const auto loadedAt = std::chrono::steady_clock::now();
    const int shown = window.WaitForAny(*player, {kPlayerEventSeeked}, 10000);
    const auto shownAt = std::chrono::steady_clock::now();
    player->Release();
    if (loaded < 0 || window.Events()[loaded].message == kPlayerEventError || shown < 0) {
      std::fprintf(stderr, "round %d: the media did not load\n", round);
      return 1;
    }
    loads.push_back(Ms(opened, loadedAt));
    pictures.push_back(Ms(opened, shownAt));
  }
  ShutdownPlayerReaper(10000);
  unlink(image);
  std::sort(loads.begin(), loads.end());
  std::sort(pictures.begin(), pictures.end());
  std::printf("rounds %d  loaded: median %.1f ms, worst %.1f ms  first picture: median %.1f ms, worst %.1f ms\n",
              rounds, loads[loads.size() / 2], loads.back(), pictures[pictures.size() / 2], pictures.back());
  return 0;
}
