// unearth-probe thumb FILE...|IMAGE [--out DIR]
//   Files: each through MakeThumbnailPacket (type by its name). An image: the quick-scan road,
//   then every found file through RequestThumbnail, the preview queue and the worker (requests
//   beyond the queue's room wait and are asked again as room comes).
//   Prints "path<TAB>made|none:why<TAB>WxH<TAB>bytes<TAB>ms" per file, then the thumbnails per
//   second and the peak RSS. With --out, the thumbnails are written to DIR as JPEG files.
// unearth-probe preview IMAGE PATH
//   The full preview of the found file whose listed path ends with PATH: kind, L, T, text head
//   (its first 200 units; CR, LF and tab written as \r, \n and \t).
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/StoreQueries.h"
#include "Platform/HeadlessUiBridge.h"
#include "Probe.h"
#include "ProbeStore.h"
#include "Recover/Imaging/Image.h"
#include "Recover/PreviewQueue.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the process's peak resident set through getrusage, which Linux reports in KiB; it is
// called after the work, so it covers every thumbnail made. If the call fails, the zeroed struct
// makes it print 0.
long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Returns the text after the last '/', or the whole path when it has none: "dir/a.jpg" gives
// "a.jpg", and "dir/" gives an empty name.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Decodes the packet's bytes as JPEG with default limits only to learn their dimensions, giving
// "WxH", or "?" when they do not decode.
std::string SizeOfJpeg(const PreviewPacket& packet) {
  DecodedImage image;
  if (!DecodeImage(packet.Data(), packet.DataLength(), kImageJpeg, ImageLimits(), image).ok()) return "?";
  return std::to_string(image.width) + "x" + std::to_string(image.height);
}

// Does nothing without --out; otherwise appends ".jpg" to the given name, so "a.png" is written as
// "a.png.jpg".
void WriteJpeg(const std::string& outDir, const std::string& name, const PreviewPacket& packet) {
  if (outDir.empty()) return;
  std::ofstream out(outDir + "/" + name + ".jpg", std::ios::binary);
  out.write(reinterpret_cast<const char*>(packet.Data()), packet.DataLength());
}

// Why a file got no thumbnail, in the words of the kit where it was the kit's verdict.
std::string WhyNone(const PreviewRequest& request, const uint8_t* bytes) {
  // Repeats the kit's checks in order to name the first that rejects the file. If the bytes still
  // decode within the thumbnail box, only the encoding step can have failed, hence "encoding";
  // otherwise the decoder's own reason is returned.
  if (!IsThumbnailType(request.type)) return "type";
  if (!IsPictureType(request.type)) return "no document text";
  if (!IsPictureSignature(bytes, request.size)) return "signature";
  ImageLimits limits;
  limits.fitBox = kThumbnailBox;
  DecodedImage image;
  const ImageResult r = DecodeImage(bytes, request.size, TypeToImageFormat(request.type), limits, image);
  return r.ok() ? "encoding" : r.why;
}

void PrintLine(const std::string& path, const std::string& verdict, const std::string& size, uint32_t bytes,
               const std::string& ms) {
  std::printf("%s\t%s\t%s\t%u\t%s\n", path.c_str(), verdict.c_str(), size.c_str(), bytes, ms.c_str());
}

// Reads each file whole and times only MakeThumbnailPacket, so reading is left out of the per-file
// ms. The final rate divides the made count, text packets included, by the whole loop's time,
// reads included.
int ThumbFiles(const std::vector<std::string>& files, const std::string& outDir) {
  uint32_t made = 0;
  const auto start = Clock::now();
  for (const std::string& path : files) {
    PreviewRequest request;
    // The type comes from the file name alone, so a picture with a wrong extension is judged by
    // that extension.
    request.type = GetTypeIdByFileName(Utf8ToUtf16(BaseName(path)));
    request.record.typeId = static_cast<uint8_t>(request.type);
    uint32_t size = 0;
    void* block = nullptr;
    // Empty files and files above kMaxPreviewFileBytes are skipped like unreadable ones. "too big"
    // is printed only when a size was read and exceeds the limit; any other failure leaves size at
    // 0 and prints "unreadable".
    if (!ReadWholeFile(Utf8ToUtf16(path), size, block) || size == 0 || size > kMaxPreviewFileBytes) {
      FreeMem(block);
      PrintLine(path, size > kMaxPreviewFileBytes ? "none:too big" : "none:unreadable", "-", 0, "-");
      continue;
    }
    request.size = size;
    const auto t0 = Clock::now();
    SharedPacket packet = MakeThumbnailPacket(request, static_cast<const uint8_t*>(block));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    char msText[32];
    std::snprintf(msText, sizeof msText, "%.1f", ms);
    // A thumbnail packet gets its JPEG size and is written out; any other packet is counted as
    // made text, with its text byte count in the bytes column.
    if (packet && packet->Kind() == kPacketThumbnail) {
      ++made;
      PrintLine(path, "made", SizeOfJpeg(*packet), packet->DataLength(), msText);
      WriteJpeg(outDir, BaseName(path), *packet);
    } else if (packet) {
      ++made;
      PrintLine(path, "made:text", "-", packet->TextBytes(), msText);
    } else {
      PrintLine(path, "none:" + WhyNone(request, static_cast<const uint8_t*>(block)), "-", 0, msText);
    }
    FreeMem(block);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The seconds > 0 guard keeps an empty or instant run from dividing by zero.
  std::printf("thumbs/s\t%.2f\npeak-rss-kib\t%ld\n", seconds > 0 ? made / seconds : 0.0, PeakRssKiB());
  return 0;
}

// Takes the store's read lock for each call. A record that no longer resolves counts as
// kPreviewNoThumbnail, so the wait loop does not keep waiting on it.
uint32_t StatusOf(FoundFileStore& store, uint32_t a, uint32_t n) {
  StoreReadLock lock(store.StoreLock);
  const FileRecord* r = ResolveNode(store, a, n);
  return r ? GetPreviewStatus(*r) : kPreviewNoThumbnail;
}

// Why a found file has no thumbnail, by its record.
std::string WhyNoThumbnail(FoundFileStore& store, uint32_t a, uint32_t n) {
  StoreReadLock lock(store.StoreLock);
  const FileRecord* r = ResolveNode(store, a, n);
  if (!r) return "gone";
  if (!IsThumbnailType(r->typeId)) return "type";
  if (r->size == 0 || r->size > kMaxPreviewFileBytes) return "size";
  switch (GetPreviewStatus(*r)) {
    case kPreviewQueued: return "still queued";
    case kPreviewNone: return "not asked";
    default: return IsPictureType(r->typeId) ? "not decoded" : "no document text";
  }
}

std::string ListedPath(const ProbeItem& item) {
  std::string path;
  for (const std::u16string& part : item.path) {
    path += '/';
    path += Utf16ToUtf8(part);
  }
  return path;
}

// Runs the quick scan, installs the headless bridge before starting the worker, then makes two
// passes over the non-folder items. The first pass queues a request for each; after the queue
// drains, the second asks again to collect the packets. The current volume is switched only when
// the item's volume index differs from the last one set.
int ThumbImage(const std::string& image, const std::string& outDir) {
  ProbeOptions options;
  options.image = image;
  FoundFileStore store;
  if (!RunQuickScan(options, store)) return 1;
  HeadlessUiBridge bridge;
  InstallUiBridge(&bridge);
  PreviewService service;
  StartPreviewWorker(service, store);
  std::vector<ProbeItem> files;
  for (const ProbeItem& item : CollectItems(store)) {
    if (!item.folder) files.push_back(item);
  }
  const auto start = Clock::now();
  uint32_t currentIndex = 0;
  for (const ProbeItem& item : files) {
    if (item.volumeIndex != currentIndex) {
      StoreReadLock lock(store.StoreLock);
      SetCurrentVolume(*StoreVolume(store, item.volumeIndex));
      currentIndex = item.volumeIndex;
    }
    SharedPacket unused;
    // RequestThumbnail runs on the bridge's UI thread, where the window would call it; this first
    // pass only queues the request, so its packet is dropped.
    bridge.RunOnUiThread([&] { RequestThumbnail(service, store, item.volumeIndex, item.id, unused); });
  }
  // Wait until no file is queued any more (outcomes arrive through the bridge).
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  // Rescans every file's status every 5 ms until none is queued or ten minutes pass. Timing stops
  // after this, so the rate covers queueing and the worker's decoding.
  for (bool busy = true; busy && Clock::now() < deadline;) {
    busy = false;
    for (const ProbeItem& item : files) busy = busy || StatusOf(store, item.volumeIndex, item.id) == kPreviewQueued;
    if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  uint32_t made = 0;
  for (const ProbeItem& item : files) {
    SharedPacket packet;
    uint32_t got = 0;
    // The second request returns the finished packet; a file counts as made only when the call
    // succeeds and a packet came back.
    bridge.RunOnUiThread([&] { got = RequestThumbnail(service, store, item.volumeIndex, item.id, packet); });
    const std::string path = ListedPath(item);
    if (got && packet) {
      ++made;
      PrintLine(path, packet->Kind() == kPacketThumbnail ? "made" : "made:text",
                packet->Kind() == kPacketThumbnail ? SizeOfJpeg(*packet) : "-", packet->DataLength(), "-");
      // The base name goes through SanitizeDiskName before use as a file name, since a listed name
      // may hold characters a file name cannot.
      if (packet->Kind() == kPacketThumbnail) WriteJpeg(outDir, Utf16ToUtf8(SanitizeDiskName(Utf8ToUtf16(BaseName(path)))), *packet);
    } else {
      PrintLine(path, "none:" + WhyNoThumbnail(store, item.volumeIndex, item.id), "-", 0, "-");
    }
  }
  std::printf("thumbs/s\t%.2f\npeak-rss-kib\t%ld\n", seconds > 0 ? made / seconds : 0.0, PeakRssKiB());
  // The worker stops before the bridge stops and is uninstalled; the store is cleared last.
  StopPreviewWorker(service);
  bridge.Stop();
  InstallUiBridge(nullptr);
  ClearFileStore(store);
  return 0;
}

}  // namespace

// An "--out" without a following value is taken as an input. With no inputs the exit code is 2;
// mkdir's result is ignored, so an existing directory is fine.
int ProbeThumb(const ProbeArgs& args) {
  std::vector<std::string> inputs;
  std::string outDir;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--out" && i + 1 < args.size()) outDir = args[++i];
    else inputs.push_back(args[i]);
  }
  if (inputs.empty()) return 2;
  InitTypeNames();
  if (!outDir.empty()) mkdir(outDir.c_str(), 0755);
  // One argument whose name is not a thumbnail type is a disk image to scan.
  if (inputs.size() == 1 && !IsThumbnailType(GetTypeIdByFileName(Utf8ToUtf16(BaseName(inputs[0]))))) {
    // One argument such as "disk.img", whose extension is no thumbnail type, is scanned as an
    // image; "a.jpg", or several arguments, are thumbnailed as files.
    return ThumbImage(inputs[0], outDir);
  }
  return ThumbFiles(inputs, outDir);
}

// Needs exactly IMAGE and PATH and picks the first non-folder item, in CollectItems order, whose
// listed path ends with PATH.
int ProbePreview(const ProbeArgs& args) {
  if (args.size() != 2) return 2;
  InitTypeNames();
  ProbeOptions options;
  options.image = args[0];
  FoundFileStore store;
  if (!RunQuickScan(options, store)) return 1;
  const std::string& wanted = args[1];
  const ProbeItem* found = nullptr;
  const std::vector<ProbeItem> items = CollectItems(store);
  for (const ProbeItem& item : items) {
    const std::string path = ListedPath(item);
    // The match is a plain suffix, not bounded by '/', so "b.txt" matches both "/C/a/b.txt" and
    // "/C/ab.txt".
    if (!item.folder && path.size() >= wanted.size() && path.compare(path.size() - wanted.size(), wanted.size(), wanted) == 0) {
      found = &item;
      break;
    }
  }
  if (!found) {
    std::fprintf(stderr, "unearth-probe: no file %s\n", wanted.c_str());
    ClearFileStore(store);
    return 1;
  }
  {
    StoreReadLock lock(store.StoreLock);
    // The found file's volume is made current under the read lock before the worker reads it.
    SetCurrentVolume(*StoreVolume(store, found->volumeIndex));
  }
  HeadlessUiBridge bridge;
  InstallUiBridge(&bridge);
  PreviewService service;
  std::mutex lock;
  std::condition_variable arrived;
  PacketPtr received;
  // The registered target stands in for the preview window. WM_PREVIEW_DATA carries the packet
  // pointer in wParam, which received takes over; other messages are answered with 0.
  const UiTargetId window = bridge.RegisterTarget([&](uint32_t msg, uint64_t wParam, int64_t) -> int64_t {
    if (msg != WM_PREVIEW_DATA) return 0;
    std::lock_guard<std::mutex> guard(lock);
    received.reset(reinterpret_cast<PreviewPacket*>(wParam));
    arrived.notify_all();
    return 1;
  });
  service.previewWindow = window;
  StartPreviewWorker(service, store);
  // The full-preview request is queued from the UI thread, as the window would queue it.
  bridge.RunOnUiThread([&] { QueuePreviewRequest(service, store, found->volumeIndex, found->id, kRequestFullPreview); });
  int code = 1;
  {
    std::unique_lock<std::mutex> guard(lock);
    // Waits up to 60 s; on timeout nothing is printed and the exit code stays 1.
    if (arrived.wait_for(guard, std::chrono::seconds(60), [&] { return received != nullptr; })) {
      // Line breaks and tabs are part of the layout: written as \r, \n and \t.
      std::string head;
      // The 200 limit counts UTF-16 units before conversion, so the head may be longer than 200
      // bytes.
      for (char c : Utf16ToUtf8(received->Text().substr(0, 200))) {
        if (c == '\n') head += "\\n";
        else if (c == '\r') head += "\\r";
        else if (c == '\t') head += "\\t";
        else head += c;
      }
      // L is the packet's data length and T its text byte count.
      std::printf("kind\t%u\nL\t%u\nT\t%u\ntext\t%s\n", received->Kind(), received->DataLength(), received->TextBytes(),
                  head.c_str());
      code = 0;
    }
  }
  StopPreviewWorker(service);
  bridge.Stop();
  InstallUiBridge(nullptr);
  // The packet is released before the store is cleared.
  received.reset();
  ClearFileStore(store);
  return code;
}
