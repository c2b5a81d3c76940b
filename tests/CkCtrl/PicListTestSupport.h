// A store for the thumbnail list's tests: one real volume (index 4) with a folder of pictures and
// other files, thumbnails made the way the preview worker makes them, and a list that listens to
// the store through the Qt bridge.
#pragma once

#include <QPainter>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "CkCtrl/PicListCtrl.h"
#include "CkCtrl/ViewHooks.h"
#include "FoundFiles/RecordTestSupport.h"
#include "FoundFiles/StoreQueries.h"
#include "PanelTestSupport.h"
#include "Recover/PreviewQueue.h"
#include "support/Waits.h"

class PicListFixture {
 public:
  PicListFixture() {
    SkinTestApp();
    TheViewHooks().showMessage = [this](const std::u16string& key, const std::u16string&) { keys.push_back(key); };
    service.store = &store;
    RebuildFileStore(store, nullptr, false);
  }
  ~PicListFixture() {
    list.reset();
    TheViewHooks() = savedViewHooks_;
    ClearPreviewQueue(service);
    ClearThumbnailCache(service);
    ClearFileStore(store);
  }

  // Puts the volume into the store (it takes over the table) and returns its index.
  uint32_t Append(TestVolume& volume) {
    EXPECT_TRUE(AppendVolume(volume.v, store, nullptr, false));
    return store.volumeCount - 1;
  }

  // A shown list of the given client size on (address, folder).
  CPicListCtrl& ShowList(uint32_t address, uint32_t folder, QSize client = QSize(600, 400)) {
    list = std::make_unique<CPicListCtrl>();
    list->InitImageList(&store);
    list->SetPreviewService(&service);
    list->SetViewMode(kViewModeFolders);
    list->resize(client + QSize(2, 2));  // the border takes a pixel on each side
    list->ShowFolder(address, folder);
    list->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(list.get(), kHangBoundMs));
    QCoreApplication::processEvents();
    // The client area is what lies inside the border and beside a scroll bar.
    list->resize(list->size() + client - list->viewport()->size());
    QCoreApplication::processEvents();
    return *list;
  }

  // A JPEG thumbnail of a solid colour with a white bar, made ready for (a, id) as the preview
  // worker would leave it.
  void MakeReady(uint32_t a, uint32_t id, QColor colour, QSize size = QSize(100, 75)) {
    DecodedImage image;
    image.width = static_cast<uint32_t>(size.width());
    image.height = static_cast<uint32_t>(size.height());
    image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
    for (uint32_t y = 0; y < image.height; ++y)
      for (uint32_t x = 0; x < image.width; ++x) {
        const bool bar = y > image.height / 2 && y < image.height / 2 + 8;
        uint8_t* px = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
        px[0] = bar ? 255 : static_cast<uint8_t>(colour.red());
        px[1] = bar ? 255 : static_cast<uint8_t>(colour.green());
        px[2] = bar ? 255 : static_cast<uint8_t>(colour.blue());
        px[3] = 255;
      }
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(EncodeThumbnailJpeg(image, jpeg));
    Ready(a, id, MakePreviewPacket(kPacketThumbnail, jpeg.data(), static_cast<uint32_t>(jpeg.size()), nullptr, 0));
  }
  void MakeTextReady(uint32_t a, uint32_t id, std::u16string_view text) {
    Ready(a, id, MakePreviewPacketText(kPacketText, nullptr, 0, text));
  }

  uint32_t Status(uint32_t a, uint32_t id) {
    StoreReadLock lock(store.StoreLock);
    const FileRecord* r = ResolveNode(store, a, id);
    return r ? GetPreviewStatus(*r) : 99;
  }
  uint32_t Check(uint32_t a, uint32_t id) {
    uint32_t state = 99;
    StoreReadLock lock(store.StoreLock);
    GetCheckState(store, a, id, state);
    return state;
  }
  size_t Queued() {
    std::lock_guard<std::mutex> lock(service.PreviewQueueLock);
    return service.queue.size();
  }

  RecordingQtBridge bridge;
  const ViewHooks savedViewHooks_ = TheViewHooks();  // put back after the test
  FoundFileStore store;
  PreviewService service;
  std::unique_ptr<CPicListCtrl> list;
  std::vector<std::u16string> keys;  // keys of the messages the views showed

 private:
  void Ready(uint32_t a, uint32_t id, PacketPtr packet) {
    PreviewRequest request;
    ASSERT_TRUE(FillPreviewRequest(store, a, id, kRequestThumbnail, request));
    ASSERT_TRUE(AddThumbnail(service, request, SharedPacket(std::move(packet))));
    SetRecordStatus(store, a, id, kPreviewReady);
  }
};

// A file of type `type` (46 is a JPEG picture) with a location of its own.
inline uint32_t AddTypedFile(TestVolume& t, uint32_t parent, std::u16string_view name, uint8_t type, uint64_t size) {
  static uint64_t nextLocation = 1000;
  const uint32_t id = t.Add(parent, name, kKindExistingFile, size, true, 0, nextLocation += 100);
  if (FileRecord* r = t.At(id)) r->typeId = type;
  return id;
}
