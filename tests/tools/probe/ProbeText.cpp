// unearth-probe text FILE [--type N]
//   The texts the deep scan and the preview take from one document or archive file: its type (by
//   the signature of its first sector, as the file-end checker of that type retypes it, or N), the
//   checker's result and size, the preview text (ExtractPreviewText), the document info that names
//   carved documents (P: last editor or author, Q: date, content: first words) and the carved name
//   the file would get at sector 0.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/CarvedRecords.h"
#include "Carve/Formats/FileCheckers.h"
#include "Carve/Scan/SignatureMatch.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "Probe.h"
#include "ProbeStore.h"

namespace {

std::string Utf8(std::u16string_view text) { return Utf16ToUtf8(text); }

}  // namespace

int ProbeText(const ProbeArgs& args) {
  std::string path;
  long forcedType = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--type" && i + 1 < args.size()) {
      forcedType = std::strtol(args[++i].c_str(), nullptr, 10);
      if (forcedType < 0 || forcedType > 255) {
        std::fprintf(stderr, "text: bad type %s\n", args[i].c_str());
        return 2;
      }
    } else if (path.empty()) {
      path = args[i];
    } else {
      std::fprintf(stderr, "text: unexpected argument %s\n", args[i].c_str());
      return 2;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: unearth-probe text FILE [--type N]\n");
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "text: cannot open %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > 0xF0000000u) {
    std::fprintf(stderr, "text: %s is too large\n", path.c_str());
    return 1;
  }
  const auto fileSize = static_cast<uint32_t>(bytes.size());

  std::u16string configError;
  InitSoftCfg(configError);  // the language texts, when the package lies beside the probe
  PrepareProbeConfig();
  InitTypeNames();
  RegisterFileCheckers();

  // The checker sees the file as it would lie on a disk: whole sectors, zeros after it.
  std::vector<uint8_t> disk(bytes);
  disk.resize((bytes.size() + 511) / 512 * 512 + 0x10000, 0);
  CarveItem item;
  uint8_t matched = 234;
  if (forcedType >= 0) {
    item.type = static_cast<uint32_t>(forcedType);
  } else if (!bytes.empty() && MatchSectorSignature(disk.data(), matched, 0)) {
    item.type = matched;
  } else {
    std::printf("type: none (no signature in the first sector)\n");
    return 1;
  }
  ParseFileByType(disk.data(), static_cast<uint32_t>(disk.size()), item, 0);
  std::printf("type: %u\n", item.type);
  std::printf("checker: %u size %llu\n", item.result, static_cast<unsigned long long>(item.size));
  FreeMem(item.extra);
  item.extra = nullptr;

  std::u16string preview;
  if (!HasPreviewTextReader(item.type)) {
    std::printf("preview: no reader for type %u\n", item.type);
  } else if (ExtractPreviewText(bytes.data(), fileSize, item.type, preview)) {
    std::printf("preview: %zu units\n%s\n", preview.size(), Utf8(preview).c_str());
  } else {
    std::printf(fileSize < 1024 ? "preview: none (below 1024 bytes)\n" : "preview: none\n");
  }

  if (!HasDocumentReaders(item.type)) {
    std::printf("info: no reader for type %u\n", item.type);
  } else {
    AttachDocumentInfo(bytes.data(), item, fileSize);
    const auto* info = static_cast<const CarvedFileInfo*>(item.extra);
    std::printf("P: %s\n", info ? Utf8(info->t1).c_str() : "");
    std::printf("Q: %s\n", info ? Utf8(info->t4).c_str() : "");
    std::printf("content: %s\n", info ? Utf8(info->t3).c_str() : "");
  }
  std::u16string name;
  if (BuildCarvedName(item.type, name, 0, static_cast<const CarvedFileInfo*>(item.extra))) {
    std::printf("name: %s\n", Utf8(name).c_str());
  } else {
    std::printf("name: none\n");
  }
  FreeMem(item.extra);
  return 0;
}
