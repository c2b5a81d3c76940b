// Shared by the picking and recycle-bin tests: the texts they need, the switches they turn, and a
// listing of a volume's tree that reads like a directory listing.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "RecordTestSupport.h"

class PickTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadRecordTestTexts();
    AddLanguageLine(u"RecycleBin:Recycle Bin");
  }
  void TearDown() override {
    SetBaseCfgValue(u"NoPickFile", u"");
    SetBaseCfgValue(u"NoFixRecycle", u"");
  }
};

// Every record reachable from the root through the child lists, one line each: its path from the
// root, folders ending in '/', each deleted component marked with a leading '~'. Sorted.
inline Lines Tree(const VolumeRecord& v) {
  Lines out;
  std::vector<bool> seen(v.nextId, false);
  std::vector<std::pair<uint32_t, std::string>> stack{{kRootFolderId, ""}};
  while (!stack.empty()) {
    auto [id, prefix] = stack.back();
    stack.pop_back();
    const FileRecord* r = FindFileRecord(v, id);
    if (!r || id >= seen.size() || seen[id]) continue;
    seen[id] = true;
    for (uint32_t i = 0; i < r->childCount; ++i) {
      const FileRecord* c = FindFileRecord(v, r->children[i]);
      if (!c) continue;
      const uint32_t kind = GetRecordKind(*c);
      std::string path = prefix + (kind == kKindDeletedFile || kind == kKindDeletedFolder ? "~" : "") +
                         Utf16ToUtf8(RecordName(*c));
      if (IsFolderRecord(*c)) {
        path += "/";
        stack.push_back({r->children[i], path});
      }
      out.push_back(path);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline Lines Sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Releases what a pick appended.
struct PickedList {
  VolumeList list;
  ~PickedList() {
    for (VolumeRecord& v : list) FreeVolumeRecords(v);
    FreeVolumeList(list);
  }
};
