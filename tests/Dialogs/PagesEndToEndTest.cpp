// End to end through the pages: a disk image chosen on the device page in the file dialog, the
// deep scan it starts, the results page it fills, the recovery of what it found and a scan
// stopped with Back while it runs.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "Base/DataFolder.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "Base/Threads.h"
#include "Carve/Scan/ScanThreads.h"
#include "CkCtrl/DevWnd.h"
#include "DialogsTestSupport.h"
#include "Dialogs/ProgressDlg.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "CkCtrl/ExplorerTreeCtrl.h"
#include "Dialogs/FdrDlg.h"
#include "FoundFiles/ScannedDevice.h"
#include "FoundFiles/StoreQueries.h"
#include "ImageTilePick.h"
#include "PagesTestHost.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Recover/RecoverJobs.h"
#include "ScanSave/ScanSaveFile.h"
#include "ScanSave/ScanSaveIndex.h"
#include "Skin/SkinButtons.h"
#include "support/Waits.h"

namespace {

namespace fs = std::filesystem;

// A bridge whose message boxes answer from a script (1 = first button), 0 when it is empty.
class AnsweringBridge : public QtUiBridge {
 public:
  AnsweringBridge() { InstallUiBridge(this); }
  ~AnsweringBridge() override {
    Close();
    InstallUiBridge(nullptr);
  }
  std::vector<std::u16string> shown;
  std::vector<uint32_t> answers;

 protected:
  uint32_t ShowMessageBoxOnUi(const std::u16string& text, const std::u16string&, const std::u16string&) override {
    shown.push_back(text);
    if (answers.empty()) return 0;
    const uint32_t a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

struct TempDir {
  explicit TempDir(const fs::path& base = "/tmp") {
    std::string pattern = (base / "unearth-e2e-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// A read of the scanned image that takes a while, so the scan is still running when Back comes.
ssize_t SlowRead(int fd, void* buffer, size_t bytes, uint64_t offset) {
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

// Slow while the test needs the scan running, then at full speed.
std::atomic<bool> readSlowly{true};
ssize_t SlowUntilReleased(int fd, void* buffer, size_t bytes, uint64_t offset) {
  if (readSlowly.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

// The recovery target the user picks in the target dialog.
std::u16string recoveryTarget;
bool PickRecoveryTarget(void*, uint32_t, uint64_t, SaveParams& out) {
  out.target = recoveryTarget;
  out.existsChoice = 0;
  out.copyMode = 0;
  return true;
}

// A handler that takes its time over every block, so the read ring holds blocks still to be
// searched (and their files still to be announced to the windows) when the test acts.
void SlowBlock(const ScanBlock&) { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

// The largest stall of the window's event loop while it lives, less what the machine itself stalled
// then: a timer of the loop ticks every 10 ms, and a thread beside it that only sleeps 10 ms at a
// time. A stall both see at once is the machine's (a busy host), not the window's.
class EventLoopStalls {
 public:
  using Clock = std::chrono::steady_clock;
  EventLoopStalls() : control_([this] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(mutex_);
        controlTicks_.push_back(Clock::now());
      }
    }) {
    loopTicks_.push_back(Clock::now());
    ticker_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker_, &QTimer::timeout, [this] { loopTicks_.push_back(Clock::now()); });
    ticker_.start(10);
  }
  ~EventLoopStalls() { Stop(); }
  void Stop() {
    ticker_.stop();
    stop_.store(true);
    if (control_.joinable()) control_.join();
  }
  // In milliseconds.
  int64_t LargestOwnStall() {
    Stop();
    loopTicks_.push_back(Clock::now());
    int64_t largest = 0;
    for (size_t i = 1; i < loopTicks_.size(); ++i) {
      const Clock::time_point from = loopTicks_[i - 1], to = loopTicks_[i];
      Clock::duration machine{0};
      for (size_t j = 1; j < controlTicks_.size(); ++j) {
        const Clock::time_point a = std::max(from, controlTicks_[j - 1]), b = std::min(to, controlTicks_[j]);
        if (b > a) machine = std::max(machine, b - a);
      }
      largest = std::max<int64_t>(largest, std::chrono::duration_cast<std::chrono::milliseconds>(to - from - machine).count());
    }
    return largest;
  }

 private:
  QTimer ticker_;
  std::vector<Clock::time_point> loopTicks_;
  std::mutex mutex_;
  std::vector<Clock::time_point> controlTicks_;  // under mutex_ while the thread runs
  std::atomic<bool> stop_{false};
  std::thread control_;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    // The images are made in the build folder, beside the test program.
    images = std::make_unique<TempDir>(fs::read_symlink("/proc/self/exe").parent_path());
    const std::string script = std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-e2e-images.sh";
    if (std::system(("sh " + script + " " + images->path.string() + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "the fixture tools (ImageMagick, zip) are missing";
    ResetDevicePageHooks();
    ResetResultsPageHooks();
    // One device so the panel is built with its scan locations.
    TheDevicePageHooks().refreshDeviceList = [](VolumeList& out, uint32_t, QWidget*) -> uint32_t {
      VolumeRecord disk;
      disk.deviceKind = kDeviceKindDisk;
      disk.devicePath = u"/dev/null";
      disk.diskSectors = 2048;
      disk.sectorCount = 2048;
      disk.name = u"Placeholder";
      out.push_back(disk);
      return 1;
    };
    SetSaveOfferAnswerForTest([] {});
    SetProgressDialogMaker(MakeSkinProgressDialog);
    RebuildFileStore(store, nullptr, false);
    host = std::make_unique<PagesTestHost>(store);
    host->show();
  }
  void TearDown() override {
    readSlowly = false;
    SetBlockObserverForTest(nullptr);
    if (host) host->results->ScanStateWord().store(2);
    JoinDeepScan();
    SetPieceReaderForTest(nullptr);
    SetSaveParamAsker(nullptr);
    SetSaveOfferAnswerForTest(nullptr);
    SetProgressDialogMaker(nullptr);
    host.reset();
    ClearFileStore(store);
    ResetDevicePageHooks();
    ResetResultsPageHooks();
  }

  // The image tile of the device page, chosen in the file dialog by typing its path.
  void ScanImageFromThePage(const fs::path& image) {
    host->SelectRecoveryMode(1);
    ASSERT_TRUE(PickImageOnPanel(host->devices->Panel()->Root(), image.string()));
  }

  // A file of a volume of the store: the volume's index and the record's id, 0 when absent.
  struct Found {
    uint32_t a = 0, id = 0;
  };
  Found FindFile(uint32_t fsKind, bool deleted, const std::u16string& nameEnd, uint64_t size) {
    StoreReadLock lock(store.StoreLock);
    for (uint32_t a = kFirstRealVolumeIndex; a < store.volumeCount; ++a) {
      const VolumeRecord* v = StoreVolume(store, a);
      if (v == nullptr || v->fsKind != fsKind) continue;
      for (uint32_t id = 6; id < v->nextId; ++id) {
        const FileRecord* r = FindFileRecord(*v, id);
        if (r == nullptr || GetRecordKind(*r) != (deleted ? kKindDeletedFile : kKindExistingFile) || r->size != size)
          continue;
        const std::u16string_view name = RecordName(*r);
        if (name.size() >= nameEnd.size() && name.substr(name.size() - nameEnd.size()) == nameEnd) return {a, id};
      }
    }
    return {};
  }
  // Recovers what is checked through the page's Recover button into a new folder; the sha256 of
  // every file written there.
  std::multiset<QByteArray> RecoverChecked(const fs::path& folder) {
    fs::create_directories(folder);
    recoveryTarget = Utf8ToUtf16(folder.string());
    static_cast<QAbstractButton*>(FindControl(host->results, 1011))->click();
    std::multiset<QByteArray> written;
    QDirIterator it(QString::fromStdString(folder.string()), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) written.insert(Sha256(it.next()));
    return written;
  }

  static QByteArray Sha256(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
  }

  AnsweringBridge bridge;
  std::unique_ptr<TempDir> images;
  FoundFileStore store;
  std::unique_ptr<PagesTestHost> host;
};

TEST_F(EndToEnd, RawImageScannedFromThePageRecoversEveryCarvedFile) {
  ScanImageFromThePage(images->path / "raw.img");
  // The start request of the tile arrives queued: the scan then runs and the results page shows.
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->results->isVisible(); }, kHangBoundMs));
  EXPECT_EQ(host->calls.back(), "ShowResultsPage");
  EXPECT_EQ(CurrentVolume.recoveryMode, 1u);  // an image is always a deep recovery
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->results->PageState() == 3; }, 120000));
  EXPECT_EQ(host->results->ScanStateWord().load(), 3u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return LiveThreadCount.load() == 0; }, kHangBoundMs));

  // Every carved file, checked and recovered, equals a file of the manifest.
  ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, kCarvedVolumeIndex, kRootFolderId));
  TempDir target;
  ASSERT_TRUE(StartSaveAll(store, Utf8ToUtf16(target.path.string()), 0, 0));
  std::set<QByteArray> recovered;
  QDirIterator it(QString::fromStdString(target.path.string()), QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) recovered.insert(Sha256(it.next()));
  std::set<QByteArray> expected;
  std::ifstream manifest(images->path / "manifest.txt");
  for (std::string sha, sector, name; manifest >> sha >> sector >> name;) expected.insert(QByteArray::fromStdString(sha));
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(recovered, expected);

  // The next scan starts: the threads of this one were joined.
  host->BackToDevicePage();
  EXPECT_FALSE(host->results->isVisible());
}

TEST_F(EndToEnd, DiskImageFilesRecoverWhileTheScanRunsAndDeletedFat32FilesAfterIt) {
  const fs::path disk = images->path / "disk.img";
  if (!fs::exists(disk)) GTEST_SKIP() << "mtools, dosfstools, ntfs-3g or sfdisk are missing";
  const fs::path src = images->path / "src";
  const auto sourceSha = [&](const char* relative) { return Sha256(QString::fromStdString((src / relative).string())); };
  readSlowly = true;
  SetPieceReaderForTest(SlowUntilReleased);
  SetSaveParamAsker(PickRecoveryTarget);
  ScanImageFromThePage(disk);
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->results->isVisible(); }, kHangBoundMs));

  // While the deep scan runs, the page shows the files of both volumes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->results->PageState() == 2; }, kHangBoundMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return FindFile(kFsKindNtfs, false, u"big.dat", 5000000).id != 0; }, kHangBoundMs));
  ASSERT_EQ(host->results->ScanStateWord().load(), 0u);
  const Found a = FindFile(kFsKindFat32, false, u"a.bin", 300000);
  const Found photo = FindFile(kFsKindFat32, false, u"photo.jpg", fs::file_size(src / "fat/photo.jpg"));
  const Found big = FindFile(kFsKindNtfs, false, u"big.dat", 5000000);
  const Found gone = FindFile(kFsKindFat32, true, u"ig.dat", 5000000);
  ASSERT_NE(a.id, 0u);
  ASSERT_NE(photo.id, 0u);
  ASSERT_NE(big.id, 0u);
  ASSERT_NE(gone.id, 0u);
  EXPECT_NE(FindFile(kFsKindNtfs, false, u"photo.jpg", fs::file_size(src / "ntfs/photo.jpg")).id, 0u);
  CExplorerTreeCtrl* tree = host->results->View(-2)->Tree();
  EXPECT_GE(tree->topLevelItemCount(), 2);

  // Checked and recovered while the scan runs: each equals its source.
  for (const Found& f : {a, photo, big}) ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, f.a, f.id));
  EXPECT_EQ(host->results->SelectedCount(), 3u);
  const std::multiset<QByteArray> first = RecoverChecked(images->path / "out1");
  EXPECT_EQ(first, (std::multiset<QByteArray>{sourceSha("fat/a.bin"), sourceSha("fat/photo.jpg"), sourceSha("ntfs/big.dat")}));
  ASSERT_EQ(host->results->ScanStateWord().load(), 0u);

  // The deleted FAT32 file waits for the end of the scan.
  for (const Found& f : {a, photo, big}) ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, f.a, f.id));  // unchecked
  ASSERT_TRUE(SetCheckStateAndPropagate(store, 0, gone.a, gone.id));
  bridge.shown.clear();
  EXPECT_TRUE(RecoverChecked(images->path / "out2").empty());
  ASSERT_FALSE(bridge.shown.empty());
  EXPECT_EQ(bridge.shown[0], FormatText(GetLangText(u"FatDelFileMustScanEnd"), {GetLangText(u"Recover")}));

  readSlowly = false;
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->results->PageState() == 3; }, 120000));
  EXPECT_EQ(host->results->ScanStateWord().load(), 3u);
  // The check made while the scan ran stays on the results the store was rebuilt with at its end
  // (the deleted file now in the volume of deleted files): the page counts it, and it recovers.
  const Found goneAfter = FindFile(kFsKindFat32, true, u"ig.dat", 5000000);
  ASSERT_NE(goneAfter.id, 0u);
  uint32_t state = kCheckNone;
  {
    StoreReadLock lock(store.StoreLock);
    EXPECT_TRUE(GetCheckState(store, goneAfter.a, goneAfter.id, state));
  }
  EXPECT_EQ(state, kCheckFull);
  EXPECT_EQ(host->results->SelectedCount(), 1u);
  EXPECT_EQ(RecoverChecked(images->path / "out3"), (std::multiset<QByteArray>{sourceSha("fat/Gone/big.dat")}));
}

TEST_F(EndToEnd, BackWhileTheScanRunsAnsweredNoStopsItAndItsThreadsEnd) {
  SetPieceReaderForTest(SlowRead);
  ScanImageFromThePage(images->path / "raw.img");
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->results->isVisible(); }, kHangBoundMs));
  QTest::qWait(200);
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->results->ScanStateWord().load() == 0u; }, kHangBoundMs));
  bridge.answers = {0};  // "No": stop and go back
  host->results->OnBack();
  EXPECT_EQ(host->results->ScanStateWord().load(), 2u);
  EXPECT_EQ(host->calls.back(), "BackToDevicePage");
  ASSERT_TRUE(QTest::qWaitFor([&] { return LiveThreadCount.load() == 0; }, kHangBoundMs));
  JoinDeepScan();
}

// Save while the scan runs, its handler still behind with blocks whose files it has to announce to
// the windows (it waits for the window's thread at each): the save waits for those blocks with the
// event loop running, so the windows take the announcements, the save ends, the window never
// stalls and the saved scan passes the check a later load makes.
TEST_F(EndToEnd, SaveWhileTheScanRunsKeepsTheWindowAliveAndTheSaveLoads) {
  // 24 blocks of 8 MiB, each beginning with the photos, picture and archive of raw.img.
  const fs::path image = images->path / "blocks.img";
  {
    std::ifstream raw(images->path / "raw.img", std::ios::binary);
    std::vector<char> files(2 << 20);
    raw.seekg(2048 * 512);
    raw.read(files.data(), static_cast<std::streamsize>(files.size()));
    ASSERT_TRUE(raw);
    std::ofstream out(image, std::ios::binary);
    for (int block = 0; block < 24; ++block) {
      out.seekp(static_cast<std::streamoff>(block) * (8 << 20));
      out.write(files.data(), static_cast<std::streamsize>(files.size()));
    }
    out.seekp((24 << 23) - 1);
    out.put('\0');
    ASSERT_TRUE(out);
  }
  // The saved scans go to a data folder of the test's own; a window beside the pages counts the
  // carved files announced to the windows. Both go when the test ends, before the scan is stopped.
  struct Scope {
    TempDir data;
    std::atomic<uint32_t> announced{0};
    UiTargetId listener = 0;
    Scope(UiBridge& bridge, FoundFileStore& store) {
      SetDataFolder(Utf8ToUtf16(data.path.string()));
      listener = bridge.RegisterTarget([this](uint32_t msg, uint64_t, int64_t) -> int64_t {
        if (msg == WM_STORE_CARVED_ADDED) announced.fetch_add(1);
        return 0;
      });
      AddStoreListener(store, listener);
    }
    ~Scope() {
      CurrentUiBridge()->UnregisterTarget(listener);
      SetDataFolder({});
    }
  } scope(bridge, store);
  std::atomic<uint32_t>& announced = scope.announced;
  SetBlockObserverForTest(SlowBlock);

  ScanImageFromThePage(image);
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->results->PageState() == 2; }, kHangBoundMs));
  // The reader is ahead: blocks wait in the ring for the handler.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ReadRingCount() >= 4; }, kHangBoundMs));
  ASSERT_EQ(host->results->ScanStateWord().load(), 0u);

  // Should the save never end, the bridge is closed after the hang bound: the handler's waits are
  // released, and the test fails instead of hanging.
  std::atomic<bool> returned{false}, hung{false};
  std::thread watchdog([&] {
    if (!WaitUntil([&] { return returned.load(); })) {
      hung = true;
      bridge.Close();
    }
  });
  const uint32_t announcedBefore = announced.load();
  EventLoopStalls stalls;
  bridge.shown.clear();
  host->results->ProgressPane()->SaveButton()->click();
  returned = true;
  watchdog.join();
  const int64_t stall = stalls.LargestOwnStall();
  ASSERT_FALSE(hung) << "the save never ended";
  EXPECT_GT(announced.load(), announcedBefore);  // the handler went on announcing files meanwhile
  EXPECT_LT(stall, 200) << "the window stood still for " << stall << " ms";
  ASSERT_FALSE(bridge.shown.empty());
  EXPECT_EQ(bridge.shown.back(), GetLangText(u"SaveScanOK"));
  // The scan goes on as it was, to its end.
  EXPECT_EQ(host->results->ScanStateWord().load(), 0u);
  EXPECT_EQ(host->results->ProgressPane()->PauseButton()->text(), QString::fromStdU16String(GetLangText(u"PauseScan")));
  SetBlockObserverForTest(nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->results->PageState() == 3; }, kHangBoundMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return LiveThreadCount.load() == 0; }, kHangBoundMs));

  // The save holds what was searched by then, and it passes the check of its load.
  std::vector<ScanSaveIndexEntry> entries;
  ASSERT_TRUE(LoadScanSaveIndex(entries));
  ASSERT_EQ(entries.size(), 1u);
  const VolumeRecord scanned = ScannedDevice();
  LoadedScanSave loaded;
  EXPECT_EQ(CheckSavedScan(EntryText(entries[0].datPath), scanned, ReadScanSourceFacts(scanned), loaded),
            SavedScanVerdict::kUsable);
  EXPECT_FALSE(loaded.hits.empty());
  const auto done = std::count(loaded.header.map.begin(), loaded.header.map.end(), 2);
  EXPECT_GT(done, 0);
  EXPECT_LT(done, 24);
}

// A device found empty when its scan starts (here an image emptied after it was chosen, as a card
// taken out of its reader): the reader says so, and the page of a scan that does not run goes: the
// device page comes back, its list read again, and nothing is left to pause or save.
TEST_F(EndToEnd, AScanOfAnEmptyDeviceGoesBackToTheDevicePage) {
  const fs::path image = images->path / "emptied.img";
  fs::copy_file(images->path / "raw.img", image);
  // The hooks outlive the test's locals until the fixture puts the real ones back.
  auto listings = std::make_shared<int>(0);
  TheDevicePageHooks().refreshDeviceList = [listings, list = TheDevicePageHooks().refreshDeviceList](
                                               VolumeList& out, uint32_t filter, QWidget* parent) {
    ++*listings;
    return list(out, filter, parent);
  };
  TheDevicePageHooks().deepScanSettings = [image, settings = TheDevicePageHooks().deepScanSettings] {
    fs::resize_file(image, 0);
    settings();
  };
  ScanImageFromThePage(image);
  ASSERT_EQ(*listings, 1);
  const std::u16string empty = FormatText(GetLangText(u"ScanSourceEmpty"), {Utf8ToUtf16(image.string())});
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return LiveThreadCount.load() == 0 && std::count(bridge.shown.begin(), bridge.shown.end(), empty) == 1;
  }, kHangBoundMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->calls.back() == "BackToDevicePage"; }, kHangBoundMs));
  EXPECT_TRUE(host->devices->isVisible());
  EXPECT_FALSE(host->results->isVisible());
  EXPECT_EQ(*listings, 2);
  EXPECT_EQ(host->results->ScanStateWord().load(), kScanStopRequested);
  EXPECT_FALSE(host->results->ProgressPane()->PauseButton()->isEnabled());
  EXPECT_FALSE(host->results->ProgressPane()->SaveButton()->isEnabled());
}

}  // namespace
