// A store under test: the edition switch "ClassifyFile" on, the texts the store shows, a headless
// bridge whose pump thread stands for the UI thread, and two recording windows (a listener and the
// main window).
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "FoundFiles/ClassifyViews.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"
#include "Platform/HeadlessUiBridge.h"
#include "RecordTestSupport.h"

struct SeenMessage {
  uint32_t msg = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  bool onUiThread = false;
  uint32_t carvedFiles = 0;  // volume 3's fileCount as the window saw it when handling the message
};

inline void SetEditionSwitch(const char16_t* key, const char16_t* value) {
  std::u16string k(key);
  ASSERT_TRUE(MatchCfgLine(u"Default-" + k + u":" + value, u"Standard", k + u":"));
}

class StoreTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigStore();
    SetConfigLoaded(true);
    SetEditionSwitch(u"ClassifyFile", u"1");
    LoadRecordTestTexts();
    for (const char16_t* line :
         {u"FindFile:Found Files", u"FileCount:%u files", u"FileCount_One:%u file", u"DelFile:Deleted", u"NormalFile:Existing",
          u"Year:Year", u"Month:Month", u"Day:Day", u"SortByFileType:By type",
          u"SortByCreateTime:By creation", u"SortByFixTime:By change"})
      AddLanguageLine(line);
    ClassifyGate.store(1);
    InstallUiBridge(&bridge_);
    listener_ = bridge_.RegisterTarget([this](uint32_t msg, uint64_t w, int64_t l) { return Record(listenerSeen_, msg, w, l); });
    mainWindow_ = bridge_.RegisterTarget([this](uint32_t msg, uint64_t w, int64_t l) { return Record(mainSeen_, msg, w, l); });
    AddStoreListener(store, listener_);
    SetStoreMainWindow(store, mainWindow_);
  }

  void TearDown() override {
    ClearFileStore(store);
    InstallUiBridge(nullptr);
    bridge_.Stop();
    ClassifyGate.store(1);
    ResetConfigStore();
    LoadRecordTestTexts();
  }

  std::vector<SeenMessage> ListenerSeen() {
    std::lock_guard lock(seenLock_);
    return listenerSeen_;
  }
  std::vector<SeenMessage> MainSeen() {
    std::lock_guard lock(seenLock_);
    return mainSeen_;
  }
  std::vector<uint32_t> ListenerCodes() {
    std::vector<uint32_t> codes;
    for (const SeenMessage& m : ListenerSeen()) codes.push_back(m.msg);
    return codes;
  }
  void ForgetMessages() {
    std::lock_guard lock(seenLock_);
    listenerSeen_.clear();
    mainSeen_.clear();
  }
  // Waits until the pump thread has run everything queued before (posted messages included).
  void DrainUiThread() { bridge_.RunOnUiThread([] {}); }

  HeadlessUiBridge bridge_;
  FoundFileStore store;
  UiTargetId listener_ = 0;
  UiTargetId mainWindow_ = 0;

 private:
  int64_t Record(std::vector<SeenMessage>& into, uint32_t msg, uint64_t w, int64_t l) {
    SeenMessage seen{msg, w, l, bridge_.IsUiThread(), 0};
    {
      // A window reads the store while it handles a message, as the real ones do.
      StoreReadLock lock(store.StoreLock);
      if (const VolumeRecord* carved = StoreVolume(store, kCarvedVolumeIndex)) seen.carvedFiles = carved->fileCount;
    }
    std::lock_guard lock(seenLock_);
    into.push_back(seen);
    return 1;
  }

  std::mutex seenLock_;
  std::vector<SeenMessage> listenerSeen_;
  std::vector<SeenMessage> mainSeen_;
};

// A PackedTimestamp from raw fields (no range repair, so damaged dates can be made).
inline PackedTimestamp RawTime(uint32_t yearField, uint32_t month, uint32_t day, uint32_t hour = 12) {
  return (yearField << 26) | (month << 22) | (day << 17) | (hour << 12);
}
inline PackedTimestamp Date(uint32_t year, uint32_t month, uint32_t day) {
  return RawTime(year - 1980, month, day);
}

// Adds a file with times to a test volume; returns its id.
inline uint32_t AddDatedFile(TestVolume& t, uint32_t parent, std::u16string_view name, uint64_t size,
                             PackedTimestamp created, PackedTimestamp modified) {
  uint32_t id = t.File(parent, name, size);
  if (FileRecord* r = t.At(id)) {
    r->created = created;
    r->modified = modified;
  }
  return id;
}

// The ids of a view node's children, without the root's own id.
inline std::vector<uint32_t> ViewChildren(const FoundFileStore& store, uint32_t view, uint32_t node) {
  std::vector<uint32_t> out;
  GetViewChildren(store, kViewAddressBit | view, node, out, false);
  return out;
}
