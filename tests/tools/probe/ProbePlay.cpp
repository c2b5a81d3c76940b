// unearth-probe play IMAGE /CAPTION/PATH [--seek MS] [--dump FILE] [--fail-lba A-B]
//
// Plays a found file through the player plug-in as the preview pane does, without a screen and
// without sound, as fast as it decodes: runs the quick-scan road as `list` does, takes the item's
// runs (MakeMediaSource), opens them in a player from the "PlayerFactory" service, and prints
//   duration MS          as the player reported it when the media loaded
//   loaded-ms MS         from Open to that report
//   position MS          after --seek MS (an exact seek, paused)
//   end eof|error TYPE   how playing from there ended
//   bytes N              bytes the stream handed to the player (re-reads counted again)
// --dump writes what the stream handed over into FILE at the file offsets it came from;
// --fail-lba makes reads of sectors A..B of the image fail. Exit code 0 when the end was reached.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DiskAccess/SectorIo.h"
#include "Player/HeadlessPlayerWindow.h"
#include "Player/MpvLibrary.h"
#include "Player/MpvPlayerKernel.h"
#include "Player/PlayerPlugin.h"
#include "Probe.h"
#include "ProbeStore.h"

namespace {

std::atomic<uint64_t> g_playFailFirst{1};  // no failing sectors while first > last
std::atomic<uint64_t> g_playFailLast{0};

ssize_t FailingPieceReader(int fd, void* buffer, size_t bytes, uint64_t offset) {
  const uint64_t first = offset / 512;
  const uint64_t last = (offset + bytes - 1) / 512;
  if (first <= g_playFailLast && last >= g_playFailFirst) return -1;
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

int PlayUsage() {
  std::fprintf(stderr, "usage: unearth-probe play IMAGE /CAPTION/PATH [--seek MS] [--dump FILE] [--fail-lba A-B]\n");
  return 2;
}

constexpr uint32_t kWaitMs = 30000;

}  // namespace

// As in the player's tests: libmpv's and FFmpeg's own thread hand-overs are invisible to
// ThreadSanitizer, so their frames are left out of its reports.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libmpv.so\nrace:libavcodec.so\nrace:libavutil.so\nrace:libavformat.so\nrace:libswscale.so\n"
         "race:libswresample.so\nrace:libavfilter.so\n";
}

int ProbePlay(const ProbeArgs& args) {
  ProbeOptions options;
  std::string itemPath;
  std::string dumpPath;
  int64_t seekMs = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--seek" && hasValue) {
      seekMs = std::strtoll(args[++i].c_str(), nullptr, 10);
    } else if (a == "--dump" && hasValue) {
      dumpPath = args[++i];
    } else if (a == "--fail-lba" && hasValue) {
      const std::string v = args[++i];
      const size_t dash = v.find('-');
      if (dash == std::string::npos) return PlayUsage();
      g_playFailFirst = std::strtoull(v.substr(0, dash).c_str(), nullptr, 10);
      g_playFailLast = std::strtoull(v.substr(dash + 1).c_str(), nullptr, 10);
    } else if (options.image.empty()) {
      options.image = a;
    } else if (itemPath.empty()) {
      itemPath = a;
    } else {
      return PlayUsage();
    }
  }
  if (options.image.empty() || itemPath.empty()) return PlayUsage();

  FoundFileStore store;
  if (!RunQuickScan(options, store)) return 1;
  const auto items = ItemsByPath(store);
  const auto item = items.find(itemPath);
  MediaSource source;
  const VolumeRecord* volume = item == items.end() ? nullptr : StoreVolume(store, item->second.first);
  if (!volume || !MakeMediaSource(store, item->second.first, item->second.second, *volume, source)) {
    std::fprintf(stderr, "unearth-probe: no playable item %s\n", itemPath.c_str());
    ClearFileStore(store);
    return 1;
  }
  ClearFileStore(store);

  int dump = -1;
  if (!dumpPath.empty()) {
    dump = open(dumpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (dump < 0) {
      std::perror(dumpPath.c_str());
      return 1;
    }
  }
  if (g_playFailLast >= g_playFailFirst) SetPieceReaderForTest(FailingPieceReader);

  framework::Plugin* plugin = CreatePlayerKernelPlugin();
  auto* factory = dynamic_cast<PlayerFactory*>(plugin->CreateService(u"PlayerFactory", nullptr));
  auto* player = factory ? dynamic_cast<MpvPlayerKernel*>(factory->Get()) : nullptr;
  if (!player) {
    std::fprintf(stderr, "unearth-probe: playback is not available: %s\n", MpvLibraryProblem());
    delete factory;
    plugin->Release();
    return 1;
  }
  HeadlessPlayerWindow window;
  player->SetVideoWindow(&window);
  player->AddOption("ao", "null");
  player->AddOption("ao-null-untimed", "yes");
  player->AddOption("untimed", "yes");
  std::atomic<uint64_t> bytes{0};
  player->SetReadObserver([&bytes, dump](uint64_t offset, const void* data, uint64_t count) {
    bytes += count;
    if (dump >= 0 && pwrite(dump, data, count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count)) {
      std::perror("dump");
    }
  });
  int exitCode = 1;
  if (!player->Initialize()) {
    std::fprintf(stderr, "unearth-probe: the player did not start\n");
  } else {
    const auto opened = std::chrono::steady_clock::now();
    player->Open(std::move(source));
    const int loaded = window.WaitForAny(*player, {kPlayerEventLoaded, kPlayerEventReady, kPlayerEventError}, kWaitMs);
    const auto loadedAt = std::chrono::steady_clock::now();
    int end = -1;
    if (loaded >= 0 && window.Events()[loaded].message != kPlayerEventError) {
      std::printf("duration %llu\n", static_cast<unsigned long long>(window.Events()[loaded].wParam));
      std::printf("loaded-ms %lld\n", static_cast<long long>(
                                          std::chrono::duration_cast<std::chrono::milliseconds>(loadedAt - opened).count()));
      // The first picture after loading, then the seek.
      int shown = window.WaitForAny(*player, {kPlayerEventSeeked, kPlayerEventError}, kWaitMs, loaded);
      if (seekMs >= 0 && shown >= 0 && window.Events()[shown].message == kPlayerEventSeeked) {
        player->Seek(static_cast<double>(seekMs));
        shown = window.WaitForAny(*player, {kPlayerEventSeeked, kPlayerEventError}, kWaitMs, shown + 1);
        double position = -1;
        if (shown >= 0 && window.Events()[shown].message == kPlayerEventSeeked && player->GetPosition(&position)) {
          std::printf("position %.0f\n", position);
        }
      }
      player->Play();
      end = window.WaitForAny(*player, {kPlayerEventEnded, kPlayerEventError}, kWaitMs, loaded);
    } else {
      end = loaded;
    }
    if (end < 0) {
      std::printf("end timeout\n");
    } else if (window.Events()[end].message == kPlayerEventEnded) {
      std::printf("end eof\n");
      exitCode = 0;
    } else {
      std::printf("end error %llu\n", static_cast<unsigned long long>(window.Events()[end].wParam));
    }
  }
  player->Release();
  ShutdownPlayerReaper(10000);
  delete factory;
  plugin->Release();
  SetPieceReaderForTest(nullptr);
  std::printf("bytes %llu\n", static_cast<unsigned long long>(bytes.load()));
  if (dump >= 0 && close(dump) != 0) {
    std::perror(dumpPath.c_str());
    exitCode = 1;
  }
  return exitCode;
}
