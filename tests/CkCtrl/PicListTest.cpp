// The thumbnail list on a real store in a shown window (offscreen): geometry, check clicks,
// thumbnails asked for and drawn, ready notices, navigation, carved files appended in place,
// the context menu, and painting while a worker holds the store.
#include <gtest/gtest.h>

#include <QMenu>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"

#include "Base/Format.h"
#include "PicListTestSupport.h"
#include "support/Waits.h"
#include "support/PictureFixtures.h"

namespace {

// Each test gets a fresh TestVolume built in SetUp; the store, the list, ShowList, Append and the
// status helpers come from PicListFixture, and every test reaches its volume through the address
// SetUp keeps.
class PicList : public ::testing::Test, public PicListFixture {
 protected:
  // Volume 4: root { Lost Files, Photos { a.jpg, b.jpg, c.jpg }, notes.txt, 00.jpg .. 39.jpg }.
  void SetUp() override {
    // Photos holds three files of type 46, the catalogue's JPEG picture type, each with a size of
    // 5000, so all three are pictures with data.
    photos = t.Folder(kRootFolderId, u"Photos");
    for (const char16_t* name : {u"a.jpg", u"b.jpg", u"c.jpg"}) inPhotos.push_back(AddTypedFile(t, photos, name, 46, 5000));
    // notes.txt has a size of 0, which is why the thumbnail test later expects it to be refused
    // rather than queued.
    notes = AddTypedFile(t, kRootFolderId, u"notes.txt", 165, 0);
    // The "%02d" pattern pads k to two digits, so name order matches k: pictures[k] sorts before
    // pictures[k + 1], and all forty sort before notes.txt.
    for (int k = 0; k < 40; ++k) {
      const std::u16string name = FormatText(u"%02d.jpg", {k});
      pictures.push_back(AddTypedFile(t, kRootFolderId, name, 46, 4000 + k));
    }
    // Append is called only after every file is added, and returns the address that ShowList and
    // Check take.
    volume = Append(t);
  }

  // The screen cell of the row.
  QRect Cell(int row) { return list->visualRect(list->model()->index(row, 0)); }
  // If the id is not in the list, std::find gives end(), so the result equals Ids().size().
  int RowOf(uint32_t id) {
    const auto& ids = list->Ids();
    return static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin());
  }

  TestVolume t;
  uint32_t volume = 0, photos = 0, notes = 0;
  std::vector<uint32_t> inPhotos, pictures;
};

// The root shows 43 rows: Lost Files, Photos, 40 pictures and notes.txt. Folders come first and
// the pictures sort before notes.txt, so pictures[0] is row 2. With four cells to a row, row 5 is
// the second cell of the second row, at (126, 170).
TEST_F(PicList, GeometryAndSortedRows) {
  EXPECT_EQ(CPicListCtrl::VisibleCountFor(QSize(600, 400)), 16);
  CPicListCtrl& l = ShowList(volume, kRootFolderId);
  EXPECT_EQ(l.viewport()->size(), QSize(600, 400));
  EXPECT_EQ(l.VisibleCount(), 16);
  // Folders first, then names; cells of 126 x 170, four to a row.
  ASSERT_EQ(l.Ids().size(), 43u);
  EXPECT_EQ(l.Ids()[0], kLostFolderId);
  EXPECT_EQ(l.Ids()[1], photos);
  EXPECT_EQ(l.Ids()[2], pictures[0]);
  EXPECT_EQ(l.Ids().back(), notes);
  EXPECT_EQ(Cell(0), QRect(0, 0, 126, 170));
  EXPECT_EQ(Cell(5), QRect(126, 170, 126, 170));
  EXPECT_EQ(l.FirstVisibleItem(), 0);
}

// Names are written from count - 1 down to 0, so the store holds them in descending order and only
// a finished sort can put 00000.jpg first. Row 0 is the lost-files folder, so the first file is
// read from Ids()[1].
TEST_F(PicList, LargeFoldersShowAtOnceAndAreSortedOnAWorker) {
  TestVolume big;
  const size_t count = CPicListCtrl::kInlineSortLimit;
  for (size_t k = 0; k < count; ++k) big.File(kRootFolderId, FormatText(u"%05u.jpg", {count - 1 - k}), 100);
  const uint32_t address = Append(big);
  CPicListCtrl& l = ShowList(address, kRootFolderId);
  ASSERT_EQ(l.Ids().size(), count + 1);  // the files and the lost-files folder
  auto firstFile = [&] {
    StoreReadLock lock(store.StoreLock);
    return std::u16string(RecordName(*ResolveNode(store, address, l.Ids()[1])));
  };
  // This wait covers the sort started when the list was shown; LoadItems then starts a new one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return firstFile() == u"00000.jpg"; }, kHangBoundMs));
  l.LoadItems();
  // Right after LoadItems the rows are in the store's descending order, so the sort has not
  // finished yet.
  EXPECT_EQ(firstFile(), u"09999.jpg");  // the store's order until the sort is done
  ASSERT_TRUE(QTest::qWaitFor([&] { return firstFile() == u"00000.jpg"; }, kHangBoundMs));
  StoreReadLock lock(store.StoreLock);
  std::u16string previous;
  // Each name must be strictly greater than the one before it. previous starts empty, which is
  // less than any name, so the loop checks the whole order, including row 1.
  for (size_t row = 1; row < l.Ids().size(); ++row) {
    const std::u16string name(RecordName(*ResolveNode(store, address, l.Ids()[row])));
    ASSERT_LT(previous, name) << row;
    previous = name;
  }
}

// Photos starts unchecked. A click at (60, 60) inside its cell misses the check box: it selects
// the cell and leaves the check state as it is.
TEST_F(PicList, CheckBoxClickTogglesTheSubtreeAndAClickElsewhereOnlySelects) {
  CPicListCtrl& l = ShowList(volume, kRootFolderId);
  const QRect cell = Cell(RowOf(photos));
  QTest::mouseClick(l.viewport(), Qt::LeftButton, Qt::NoModifier, cell.topLeft() + QPoint(60, 60));
  EXPECT_EQ(Check(volume, photos), kCheckNone);
  EXPECT_TRUE(l.selectionModel()->isSelected(l.model()->index(RowOf(photos), 0)));

  // (12, 133) lies inside the box, so this click checks Photos and all three of its files. The
  // root becomes partly checked because its other children stay unchecked.
  QTest::mouseClick(l.viewport(), Qt::LeftButton, Qt::NoModifier, cell.topLeft() + QPoint(12, 133));
  EXPECT_EQ(Check(volume, photos), kCheckFull);
  for (uint32_t id : inPhotos) EXPECT_EQ(Check(volume, id), kCheckFull);
  EXPECT_EQ(Check(volume, kRootFolderId), kCheckPartial);
  // The edges of the box: x + 2 .. x + 21 and y + 123 .. y + 142.
  QTest::mouseClick(l.viewport(), Qt::LeftButton, Qt::NoModifier, cell.topLeft() + QPoint(22, 133));
  EXPECT_EQ(Check(volume, photos), kCheckFull);
  // (2, 142) is the bottom-left corner of the box, still inside it, so the click unchecks Photos
  // and its files with it.
  QTest::mouseClick(l.viewport(), Qt::LeftButton, Qt::NoModifier, cell.topLeft() + QPoint(2, 142));
  EXPECT_EQ(Check(volume, photos), kCheckNone);
  EXPECT_EQ(Check(volume, inPhotos[1]), kCheckNone);
}

TEST_F(PicList, ThumbnailsAreAskedForOnceAndDrawnWhenReady) {
  CPicListCtrl& l = ShowList(volume, kRootFolderId);
  // Drawing asked for the visible pictures; the text file without data gets no thumbnail.
  EXPECT_EQ(Status(volume, pictures[0]), kPreviewQueued);
  EXPECT_EQ(Status(volume, pictures[30]), kPreviewNone);
  const size_t queued = Queued();
  EXPECT_GE(queued, 10u);
  l.scrollToBottom();
  QCoreApplication::processEvents();
  // notes.txt is the last row, so only the scroll to the bottom draws it.
  EXPECT_EQ(Status(volume, notes), kPreviewNoThumbnail);
  const size_t afterScroll = Queued();
  l.viewport()->repaint();
  EXPECT_EQ(Queued(), afterScroll);  // queued and refused files are not asked for again
  l.scrollToTop();
  QCoreApplication::processEvents();

  // A ready thumbnail is drawn centred in the picture frame of its cell.
  MakeReady(volume, pictures[0], QColor(200, 30, 30));
  QCoreApplication::processEvents();
  EXPECT_EQ(l.PreviewRedraws(), 1);
  const QImage shot = l.viewport()->grab().toImage();
  const QRect cell = Cell(RowOf(pictures[0]));
  // The point sampled is 30 px left of and 20 px above the frame centre (63, 60), so the test
  // checks that the thumbnail covers more than its centre pixel.
  const QColor centre = shot.pixelColor(cell.x() + 63 - 30, cell.y() + 60 - 20);
  EXPECT_GT(centre.red(), 170);
  EXPECT_LT(centre.green(), 70);
}

TEST_F(PicList, ThePreviewWorkerMakesTheThumbnailOfACarvedPictureOnAnImage) {
  // A JPEG laid at sector 2048 of a disk image, found as a carved file.
  DecodedImage picture;
  picture.width = 300;
  picture.height = 200;
  picture.rgba.resize(300 * 200 * 4);
  for (size_t k = 0; k < picture.rgba.size(); k += 4) {
    picture.rgba[k] = 20;
    picture.rgba[k + 1] = 60;
    picture.rgba[k + 2] = 220;
    picture.rgba[k + 3] = 255;
  }
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(EncodeThumbnailJpeg(picture, jpeg));
  char dir[] = "/tmp/unearth-thumbs-XXXXXX";
  // mkdtemp replaces the XXXXXX in place and returns null if it fails.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string image = std::string(dir) + "/card.img";
  {
    std::ofstream out(image, std::ios::binary);
    // The image is 4 MiB of zeros, with the JPEG at byte 2048 * 512 = 1,048,576, which is sector
    // 2048 with 512-byte sectors.
    std::vector<char> disk(4 << 20, 0);
    std::copy(jpeg.begin(), jpeg.end(), disk.begin() + 2048 * 512);
    out.write(disk.data(), static_cast<std::streamsize>(disk.size()));
  }
  // CurrentVolume is a global that the test points at the image. It is restored at the end so that
  // later tests see the old value.
  const VolumeRecord savedCurrent = CurrentVolume;
  VolumeRecord device;
  device.devicePath = Utf8ToUtf16(image);
  device.deviceKind = kDeviceKindImageFile;
  // 4 MiB / 512 = 8192 sectors.
  device.sectorCount = (4 << 20) / 512;
  CurrentVolume = device;
  uint32_t carved = 0;
  EditCarvedVolume(
      store,
      [&](VolumeRecord& v) {
        FileRecord r;
        InitFileRecord(r, kRootFolderId, u"00002048.jpg", kKindDeletedFile);
        r.typeId = 46;
        r.location = 2048;
        r.size = jpeg.size();
        // AddRecord returns 0 when it refuses the record, and the caller then frees the record
        // itself.
        carved = AddRecord(v, r, true);
        if (!carved) FreeFileRecord(&r);
      },
      CarvedNotice::kWhenGrown);
  ASSERT_NE(carved, 0u);

  // The worker starts before the list is shown, so it serves the requests made by the first paint.
  StartPreviewWorker(service, store);
  CPicListCtrl& l = ShowList(kCarvedVolumeIndex, kRootFolderId);
  // Waits that fail go on to the clean-up: the worker is stopped before the store goes.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Status(kCarvedVolumeIndex, carved) == kPreviewReady; }, kHangBoundMs));
  EXPECT_TRUE(QTest::qWaitFor([&] { return l.PreviewRedraws() >= 1; }, kHangBoundMs));
  const QImage shot = l.viewport()->grab().toImage();
  const QRect cell = Cell(RowOf(carved));
  // JPEG is lossy, so the centre pixel only has to come within 30 of the source's blue and red.
  const QColor centre = shot.pixelColor(cell.x() + 63, cell.y() + 60);
  EXPECT_LT(std::abs(centre.blue() - 220), 30);
  EXPECT_LT(std::abs(centre.red() - 20), 30);
  EXPECT_TRUE(StopPreviewWorker(service));
  CurrentVolume = savedCurrent;
  std::filesystem::remove_all(dir);
}

// A folder of 1,000 pictures scrolled through before the worker takes the first request: the
// queue keeps 256 and the cells scrolled past are asked for again as room comes, so every picture
// ends with its thumbnail.
TEST_F(PicList, AThousandPicturesScrolledPastAllGetTheirThumbnails) {
  // The picture must fit in 4096 bytes, the 8 sectors that each slot below gets.
  const std::vector<uint8_t> jpeg = SmallJpeg(16, 12, 0x90);
  ASSERT_FALSE(jpeg.empty());
  ASSERT_LE(jpeg.size(), 4096u);
  char dir[] = "/tmp/unearth-thumbs-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string image = std::string(dir) + "/card.img";
  constexpr uint32_t kPictures = 1000;
  {
    // The last slot starts at (2048 + 8 * 999) * 512 = 5,140,480 and ends 4096 bytes later at
    // 5,144,576. That equals 1000 * 4096 + 1 MiB, so the image ends exactly where the last slot
    // does.
    std::vector<char> disk(static_cast<size_t>(kPictures) * 4096 + (1 << 20), 0);
    for (uint32_t i = 0; i < kPictures; ++i) std::copy(jpeg.begin(), jpeg.end(), disk.begin() + (2048 + 8 * i) * 512);
    std::ofstream out(image, std::ios::binary);
    out.write(disk.data(), static_cast<std::streamsize>(disk.size()));
  }
  // The scanned device is saved here and put back at the end, after the worker has stopped.
  const VolumeRecord savedCurrent = ScannedDevice();
  VolumeRecord device;
  device.devicePath = Utf8ToUtf16(image);
  device.deviceKind = kDeviceKindImageFile;
  device.sectorCount = std::filesystem::file_size(image) / 512;
  SetCurrentVolume(device);
  std::vector<uint32_t> carved;
  EditCarvedVolume(
      store,
      [&](VolumeRecord& v) {
        for (uint32_t i = 0; i < kPictures; ++i) {
          FileRecord r;
          InitFileRecord(r, kRootFolderId, FormatText(u"%04u.jpg", {i}), kKindDeletedFile);
          r.typeId = 46;
          r.location = 2048 + 8 * i;
          r.size = jpeg.size();
          const uint32_t id = AddRecord(v, r, true);
          if (id) carved.push_back(id);
          else FreeFileRecord(&r);
        }
      },
      CarvedNotice::kWhenGrown);
  ASSERT_EQ(carved.size(), kPictures);

  CPicListCtrl& l = ShowList(kCarvedVolumeIndex, kRootFolderId);
  // Each step moves one row of four cells and repaints at once, so every picture is drawn, and
  // asks for its thumbnail, before the worker starts.
  for (int row = 0; row < static_cast<int>(kPictures); row += 4) {
    l.scrollTo(l.model()->index(row, 0));
    l.viewport()->repaint();
  }
  l.scrollToTop();
  QCoreApplication::processEvents();
  // More than 256 pictures have been asked for, more than the queue keeps, so some of them must be
  // asked for again later.
  EXPECT_GT(Queued(), 256u);
  StartPreviewWorker(service, store);
  auto anyQueued = [&] {
    return std::any_of(carved.begin(), carved.end(),
                       [&](uint32_t id) { return Status(kCarvedVolumeIndex, id) == kPreviewQueued; });
  };
  // The wait ends when no picture is still queued. Any picture that was dropped and never asked
  // for again would keep the count of ready thumbnails below 1000.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !anyQueued(); }, kHangBoundMs));
  size_t ready = 0;
  for (uint32_t id : carved) ready += Status(kCarvedVolumeIndex, id) == kPreviewReady;
  EXPECT_EQ(ready, carved.size());
  EXPECT_TRUE(StopPreviewWorker(service));
  SetCurrentVolume(savedCurrent);
  std::filesystem::remove_all(dir);
}

TEST_F(PicList, PreviewReadyRedrawsOnlyAVisibleCellOfThisStore) {
  CPicListCtrl& l = ShowList(volume, kRootFolderId);
  const uint32_t generation = store.generation.load();
  // The message carries the generation in its high 32 bits and the id in its low 32 bits.
  auto post = [&](uint32_t a, uint32_t id, uint32_t gen) {
    PostUiMessage(l.Target(), WM_STORE_PREVIEW_READY, a, static_cast<int64_t>(static_cast<uint64_t>(gen) << 32 | id));
    QCoreApplication::processEvents();
  };
  post(volume, pictures[35], generation);  // row 36: below the visible cells
  post(volume, pictures[1], generation - 1);  // an earlier store
  post(volume + 1, pictures[1], generation);  // another folder's address
  // None of the three messages matches a visible cell of this store and folder, so none of them is
  // drawn.
  EXPECT_EQ(l.PreviewRedraws(), 0);
  post(volume, pictures[1], generation);
  EXPECT_EQ(l.PreviewRedraws(), 1);
}

TEST_F(PicList, DoubleClickOpensFoldersAndPreviewsFiles) {
  std::vector<std::pair<uint32_t, uint32_t>> previews;
  // The hook only records the calls, so the test can check which file a double-click would
  // preview.
  TheViewHooks().showFilePreview = [&](uint32_t a, uint32_t id) { previews.emplace_back(a, id); };
  CPicListCtrl& l = ShowList(volume, kRootFolderId);
  QTest::mouseDClick(l.viewport(), Qt::LeftButton, Qt::NoModifier, Cell(RowOf(photos)).center());
  QCoreApplication::processEvents();
  EXPECT_EQ(l.ShownFolderId(), photos);
  // Inside Photos the rows are a, b, c, the order in which inPhotos was filled, so Cell(1) is
  // b.jpg.
  EXPECT_EQ(l.Ids(), inPhotos);
  EXPECT_TRUE(previews.empty());
  QTest::mouseDClick(l.viewport(), Qt::LeftButton, Qt::NoModifier, Cell(1).center());
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0], std::make_pair(volume, inPhotos[1]));
}

TEST_F(PicList, CarvedFilesAppendWithoutReordering) {
  CPicListCtrl& l = ShowList(kCarvedVolumeIndex, kRootFolderId);
  auto addCarved = [&](std::u16string_view name) {
    EditCarvedVolume(
        store,
        [&](VolumeRecord& v) {
          FileRecord r;
          InitFileRecord(r, kRootFolderId, name, kKindDeletedFile);
          r.size = 100;
          if (!AddRecord(v, r, true)) FreeFileRecord(&r);
        },
        CarvedNotice::kAlways);
  };
  addCarved(u"m.jpg");
  addCarved(u"k.jpg");
  // The carved volume starts with no files here; the two records reach the list later through the
  // store's notices, not during the call.
  ASSERT_TRUE(QTest::qWaitFor([&] { return l.Ids().size() == 2u; }, kHangBoundMs)) << l.Ids().size();
  const std::vector<uint32_t> before = l.Ids();
  // A burst of messages while the list waits: one append, in the store's order, after the rows.
  addCarved(u"a.jpg");
  addCarved(u"b.jpg");
  // Right after the two edits the list still has its old rows: the new files arrive later, through
  // messages.
  EXPECT_EQ(l.Ids().size(), 2u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return l.Ids().size() == 4u; }, kHangBoundMs)) << l.Ids().size();
  EXPECT_EQ(std::vector<uint32_t>(l.Ids().begin(), l.Ids().begin() + 2), before);
  std::vector<std::u16string> names;
  {
    StoreReadLock lock(store.StoreLock);
    for (uint32_t id : l.Ids()) names.emplace_back(RecordName(*ResolveNode(store, kCarvedVolumeIndex, id)));
  }
  // The names are not sorted: m and k keep their places and a and b follow in the order the store
  // added them.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"m.jpg", u"k.jpg", u"a.jpg", u"b.jpg"}));
}

TEST_F(PicList, ContextMenuEntriesAndRightClickMessages) {
  CPicListCtrl& l = ShowList(volume, photos);
  // Photos fills only the first three cells of the top row, so (590, 390) hits no cell and no item
  // is right-clicked.
  std::unique_ptr<QMenu> menu = l.BuildContextMenu(QPoint(590, 390));  // empty space
  EXPECT_EQ(l.RightClickedId(), -1);
  for (uint32_t command : {kCmdPicRecover, kCmdPicOpen, kCmdPicRename}) l.RunMenuCommand(command);
  // With no item under the click, each command only shows the hint text for its key.
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"RightClickToRecover", u"RightClickToOpen", u"RightClickToRename"}));

  auto commands = [](QMenu& m) {
    std::vector<uint32_t> out;
    for (QAction* a : m.actions()) out.push_back(a->data().toUInt());
    return out;
  };
  // A file under the cursor gets all five entries, and the right-clicked item becomes row 0,
  // a.jpg.
  EXPECT_EQ(commands(*l.BuildContextMenu(Cell(0).center())),
            (std::vector<uint32_t>{kCmdPicShowDetail, kCmdPicRecover, kCmdPicOpen, kCmdPicPreview, kCmdPicRename}));

  // Rename through the dialog hook reaches the store and says so.
  TheViewHooks().renameDialog = [](QWidget*, const std::u16string& name, std::u16string& newName) {
    newName = u"renamed-" + name;
    return true;
  };
  keys.clear();
  l.RunMenuCommand(kCmdPicRename);
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"RenameOK"}));
  {
    StoreReadLock lock(store.StoreLock);
    EXPECT_EQ(RecordName(*ResolveNode(store, volume, inPhotos[0])), u"renamed-a.jpg");
  }

  // A folder has no preview entry; Open on it shows the folder.
  ShowList(volume, kRootFolderId);
  // For a folder the menu has the same entries except Preview.
  EXPECT_EQ(commands(*list->BuildContextMenu(Cell(RowOf(photos)).center())),
            (std::vector<uint32_t>{kCmdPicShowDetail, kCmdPicRecover, kCmdPicOpen, kCmdPicRename}));
  list->RunMenuCommand(kCmdPicOpen);
  EXPECT_EQ(list->ShownFolderId(), photos);
}

TEST_F(PicList, PaintingWhileAWorkerHoldsTheStoreDoesNotWait) {
  CPicListCtrl& l = ShowList(volume, kRootFolderId);
  std::atomic<bool> held{false}, release{false};
  // The worker holds the write lock until release is set, so the repaint and the grab both happen
  // while the store is locked.
  std::thread worker([&] {
    StoreWriteLock lock(store.StoreLock);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  l.viewport()->repaint();  // would dead-lock here if painting waited for the lock
  const QImage busy = l.viewport()->grab().toImage();
  release = true;
  worker.join();
  // The cells read before still show (the label boxes' lines are there).
  const QRect cell = Cell(0);
  // The grab was taken while the lock was still held, so this grey pixel shows that painting drew
  // the cell without waiting for the store.
  EXPECT_EQ(busy.pixelColor(cell.x() + 3, cell.y() + 60), QColor(0xC0, 0xC0, 0xC0));
}

}  // namespace
