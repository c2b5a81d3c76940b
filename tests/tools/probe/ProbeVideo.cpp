// unearth-probe deep ... [--edition NAME] [--set KEY=VALUE]... : the deep scan in an edition of
// package/VerCfg.txt (its "Default-" lines and its own), with single values changed by --set.
//
// In an edition that rebuilds MP4/MOV videos the scan ends with the "VideoFile" volume: each of
// its videos is printed as "video TAB name TAB size TAB [start,count] ... TAB marks" (the fragments
// in sectors; marks 1 when where its bytes lie is partly guessed, or when an MTS video is not its
// recording whole, else 0), and with --out DIR its files are copied by the recovery copier into DIR/VideoFile/
// once the scan has ended (nothing is copied while it runs).
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "Recover/Copier.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"
#include "Probe.h"
#include "ProbeStore.h"

#ifndef UNEARTH_PACKAGE_DIR
#define UNEARTH_PACKAGE_DIR "package"
#endif

namespace {

struct EditionOptions {
  std::string edition;
  std::string verCfg = UNEARTH_PACKAGE_DIR "/VerCfg.txt";
  std::vector<std::pair<std::string, std::string>> sets;
  std::string videoOut;
};
EditionOptions g_edition;

bool LoadEditionLines(const EditionOptions& options) {
  std::ifstream in(options.verCfg);
  if (!in) {
    std::fprintf(stderr, "unearth-probe: cannot read %s\n", options.verCfg.c_str());
    return false;
  }
  const std::u16string edition = Utf8ToUtf16(options.edition);
  bool any = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.rfind("//", 0) == 0) continue;
    const size_t dash = line.find('-');
    const size_t colon = line.find(':');
    if (dash == std::string::npos || colon == std::string::npos || colon < dash) continue;
    const std::string prefix = line.substr(0, dash);
    if (prefix != "Default" && prefix != options.edition) continue;
    const std::u16string key = Utf8ToUtf16(line.substr(dash + 1, colon - dash - 1)) + u":";
    any |= prefix == options.edition && MatchCfgLine(Utf8ToUtf16(line), edition, key);
    if (prefix == "Default") MatchCfgLine(Utf8ToUtf16(line), edition, key);
  }
  if (!any) std::fprintf(stderr, "unearth-probe: no lines of edition %s in %s\n", options.edition.c_str(), options.verCfg.c_str());
  return any;
}

}  // namespace

int ProbeDeepEdition(const ProbeArgs& args) {
  ProbeArgs rest;
  g_edition = EditionOptions{};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--edition" && hasValue) {
      g_edition.edition = args[++i];
    } else if (a == "--vercfg" && hasValue) {
      g_edition.verCfg = args[++i];
    } else if (a == "--set" && hasValue) {
      const std::string& kv = args[++i];
      const size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "unearth-probe: --set wants KEY=VALUE, not %s\n", kv.c_str());
        return 2;
      }
      g_edition.sets.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else {
      rest.push_back(a);
    }
  }
  if (!g_edition.sets.empty() && g_edition.edition.empty()) g_edition.edition = "Standard";
  // In an edition the copies are made from the finished result, not while the scan runs.
  if (!g_edition.edition.empty()) {
    for (size_t i = 0; i + 1 < rest.size(); ++i) {
      if (rest[i] == "--out") {
        g_edition.videoOut = rest[i + 1];
        rest.erase(rest.begin() + static_cast<ptrdiff_t>(i), rest.begin() + static_cast<ptrdiff_t>(i) + 2);
        break;
      }
    }
  }
  return ProbeDeep(rest);
}

bool ApplyProbeEdition() {
  if (g_edition.edition.empty()) return true;
  const std::u16string edition = Utf8ToUtf16(g_edition.edition);
  SetBaseCfgValue(u"Version", edition);
  SetConfigLoaded(true);
  if (!LoadEditionLines(g_edition)) return false;
  for (const auto& [key, value] : g_edition.sets) {
    const std::u16string k = Utf8ToUtf16(key) + u":";
    MatchCfgLine(edition + u"-" + Utf8ToUtf16(key) + u":" + Utf8ToUtf16(value), edition, k);
  }
  const std::pair<const char16_t*, std::atomic<uint32_t>*> flags[] = {
      {u"MovFragRecovery", &MovFragRecoveryEnabled}, {u"MtsFragRecovery", &MtsFragRecoveryEnabled},
      {u"VideoSampleSize", &VideoSampleSizeEnabled}, {u"VideoSample01", &VideoSample01Enabled},
      {u"VideoSample02", &VideoSample02Enabled},     {u"VideoSample20", &VideoSample20Enabled}};
  for (const auto& [key, flag] : flags) flag->store(GetSoftCfg(key) == u"1" ? 1 : 0);
  return true;
}

uint32_t ReportProbeVideos(FoundFileStore& store) {
  std::vector<ProbeItem> files;
  {
    StoreReadLock lock(store.StoreLock);
    const VolumeRecord* volume = StoreVolume(store, kCarvedVolumeIndex);
    if (!volume || volume->fsKind != kFsKindCarved) return 0;
    const std::u16string caption = u"VideoFile";
    for (uint32_t id = 1; id < volume->nextId; ++id) {
      const FileRecord* r = FindFileRecord(*volume, id);
      if (!r || IsFolderRecord(*r)) continue;
      ProbeItem item;
      item.volumeIndex = kCarvedVolumeIndex;
      item.id = id;
      item.size = r->size;
      item.path = {caption, std::u16string(RecordName(*r))};
      // MTS videos go into the folder of their type, as the volume shows them.
      if (r->typeId == kMtsVideoTypeId) {
        if (const FileRecord* folder = FindFileRecord(*volume, r->parent))
          item.path.insert(item.path.begin() + 1, std::u16string(RecordName(*folder)));
      }
      files.push_back(item);
      if (!(r->flags & kFlagFragmentedVideo) || !r->extra) continue;
      std::string line = "video\t" + Utf16ToUtf8(RecordName(*r)) + "\t" + std::to_string(r->size) + "\t";
      FileExtentList pieces;
      GetVideoFragmentExtents(*r, pieces);
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) line += " ";
        line += "[" + std::to_string(pieces[i].startSector) + "," + std::to_string(pieces[i].sectorCount) + "]";
      }
      // The marks as `--places` prints them: 1 where the video's bytes may not all be its own, or are
      // not all of its recording.
      line += "\t" + std::to_string((r->flags & kFlagPlaceGuessed) ? 1 : 0);
      std::printf("%s\n", line.c_str());
    }
  }
  if (g_edition.videoOut.empty() || files.empty()) return 0;
  uint32_t written = 0, failed = 0;
  if (!CopyProbeItems(store, files, g_edition.videoOut, false, 0, written, failed)) failed += 1;
  std::printf("written %u\nfailed %u\n", written, failed);
  return failed;
}
