// Looking at a volume that a file-system parser filled: its records by path, a record's bytes read
// through its extents, and the listing of the same image by the peer tool fls (sleuthkit).
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "Base/TextConvert.h"
#include "support/Shell.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/VolumeRecord.h"
#include "support/WholeFile.h"

// The whole content of a file (empty when it cannot be read).
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  return SlurpFile<std::vector<uint8_t>>(path);
}

inline std::u16string FoldAscii(std::u16string s) {
  for (char16_t& c : s) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return s;
}

// The path of a record from the root, parts joined by '/'.
inline std::u16string RecordPath(const VolumeRecord& volume, uint32_t id) {
  std::u16string path;
  for (uint32_t guard = 0; guard < 256 && id != kRootFolderId; ++guard) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (!r) return u"<absent>";
    path = path.empty() ? std::u16string(RecordName(*r)) : std::u16string(RecordName(*r)) + u"/" + path;
    id = r->parent;
  }
  return path;
}

inline const FileRecord* FindByPath(const VolumeRecord& volume, std::u16string_view path) {
  for (uint32_t id = 6; id < volume.nextId; ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (r && RecordPath(volume, id) == path) return r;
  }
  return nullptr;
}

struct ListedRecord {
  uint32_t id = 0;
  uint32_t kind = 0;
  uint64_t size = 0;
};
// Every record below the root by path (ASCII upper case when fold is set).
inline std::map<std::u16string, ListedRecord> ListVolume(const VolumeRecord& volume, bool fold) {
  std::map<std::u16string, ListedRecord> out;
  for (uint32_t id = 6; id < volume.nextId; ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (!r) continue;
    const std::u16string path = RecordPath(volume, id);
    out[fold ? FoldAscii(path) : path] = {id, GetRecordKind(*r), r->size};
  }
  return out;
}

// The bytes of the extents, cut to size.
inline std::vector<uint8_t> ReadExtentBytes(const DiskHandle& handle, const FileExtentList& extents, uint64_t size) {
  std::vector<uint8_t> bytes;
  for (const FileExtent& e : extents) {
    std::vector<uint8_t> run(e.sectorCount * 512);
    ReadSectors(handle, run.data(), e.startSector, static_cast<uint32_t>(e.sectorCount));
    bytes.insert(bytes.end(), run.begin(), run.end());
  }
  if (bytes.size() > size) bytes.resize(size);
  return bytes;
}

// fls -r -p -l: path -> (deleted, directory, size, inode), without the label entry, the exFAT
// bitmap and up-case files, the virtual entries and the virtual folder of orphans.
struct FlsEntry {
  bool deleted = false;
  bool directory = false;
  uint64_t size = 0;
  std::string inode;
};
inline std::map<std::u16string, FlsEntry> FlsListing(const std::string& image, bool fold,
                                                     const std::string& options = "") {
  std::map<std::u16string, FlsEntry> out;
  std::istringstream lines(RunShellCommand("fls -r -p -l " + options + " '" + image + "' 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    if (fields.size() < 7) continue;
    if (fields[0].rfind("v/v", 0) == 0 || fields[0].rfind("V/V", 0) == 0) continue;
    if (fields[1].rfind("$OrphanFiles", 0) == 0) continue;
    if (fields[1].find("(Volume Label Entry)") != std::string::npos || fields[1] == "$ALLOC_BITMAP" ||
        fields[1] == "$UPCASE_TABLE")
      continue;
    FlsEntry e;
    e.deleted = fields[0].find('*') != std::string::npos;
    e.directory = fields[0][0] == 'd';
    e.size = std::stoull(fields[6]);
    const size_t colon = fields[0].find(':');
    const size_t space = fields[0].rfind(' ', colon);
    e.inode = fields[0].substr(space + 1, colon - space - 1);
    const std::u16string path = Utf8ToUtf16(fields[1]);
    out[fold ? FoldAscii(path) : path] = e;
  }
  return out;
}

// fls cuts long FAT names (a live one after 195 characters, others near 250 bytes of UTF-8): a
// path of fls whose last part is that long stands for one of ours in the same folder that it
// begins. The entry of `ours` for flsPath: the same path, else the one it was cut from.
template <typename Entry>
typename std::map<std::u16string, Entry>::const_iterator FindFlsPath(const std::map<std::u16string, Entry>& ours,
                                                                     const std::u16string& flsPath) {
  const auto exact = ours.find(flsPath);
  if (exact != ours.end()) return exact;
  const size_t slash = flsPath.rfind(u'/');
  const size_t nameLength = flsPath.size() - (slash == std::u16string::npos ? 0 : slash + 1);
  if (nameLength < 195) return ours.end();
  for (auto it = ours.lower_bound(flsPath); it != ours.end() && it->first.starts_with(flsPath); ++it) {
    if (it->first.find(u'/', flsPath.size()) == std::u16string::npos) return it;
  }
  return ours.end();
}

