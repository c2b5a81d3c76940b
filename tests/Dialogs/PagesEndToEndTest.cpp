// End to end through the pages: a disk image chosen on the device page in the file dialog, the
// deep scan it starts, the results page it fills, the recovery of what it found and a scan
// stopped with Back while it runs.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "Base/Threads.h"
#include "Carve/ScanThreads.h"
#include "CkCtrl/DevWnd.h"
#include "DialogsTestSupport.h"
#include "Dialogs/ProgressDlg.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/StoreQueries.h"
#include "ImageTilePick.h"
#include "PagesTestHost.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Recover/RecoverJobs.h"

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
  TempDir() {
    char pattern[] = "/tmp/unearth-e2e-XXXXXX";
    path = mkdtemp(pattern);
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

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    images = std::make_unique<TempDir>();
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
    if (host) host->results->ScanStateWord().store(2);
    JoinDeepScan();
    SetPieceReaderForTest(nullptr);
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
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->results->isVisible(); }, 5000));
  EXPECT_EQ(host->calls.back(), "ShowResultsPage");
  EXPECT_EQ(CurrentVolume.recoveryMode, 1u);  // an image is always a deep recovery
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->results->PageState() == 3; }, 120000));
  EXPECT_EQ(host->results->ScanStateWord().load(), 3u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return LiveThreadCount.load() == 0; }, 10000));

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

TEST_F(EndToEnd, BackWhileTheScanRunsAnsweredNoStopsItAndItsThreadsEnd) {
  SetPieceReaderForTest(SlowRead);
  ScanImageFromThePage(images->path / "raw.img");
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->results->isVisible(); }, 5000));
  QTest::qWait(200);
  ASSERT_EQ(host->results->ScanStateWord().load(), 0u);
  bridge.answers = {0};  // "No": stop and go back
  host->results->OnBack();
  EXPECT_EQ(host->results->ScanStateWord().load(), 2u);
  EXPECT_EQ(host->calls.back(), "BackToDevicePage");
  ASSERT_TRUE(QTest::qWaitFor([&] { return LiveThreadCount.load() == 0; }, 20000));
  JoinDeepScan();
}

}  // namespace
