#include "Base/SkinPictures.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/SkinPictureList.h"
#include "Base/ZipMemory.h"

namespace {

struct PictureRecord {
  SkinPicture picture;
  PictureRecord() = default;
  PictureRecord(const PictureRecord&) = delete;
  PictureRecord& operator=(const PictureRecord&) = delete;
  ~PictureRecord() { FreeMem(const_cast<void*>(picture.data)); }
};

using SkinPictureTable = std::vector<std::pair<std::u16string, std::unique_ptr<PictureRecord>>>;

// SkinPictureTable: (upper-cased path, record) in load order. Records are held by pointer so the
// addresses handed out stay valid while the table grows. The table is never destroyed: at exit the
// pictures stay allocated, so no exit-time destructor calls into the checked heap, whose own state
// may already be gone.
std::shared_mutex g_skinMutex;
SkinPictureTable& Table() {
  static auto* table = new SkinPictureTable();
  return *table;
}

std::u16string UpperAscii(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return out;
}

}  // namespace

void LoadSkinPictures(const void* zip, uint32_t zipSize) {
  LoadSkinPicture(zip, zipSize, u"Banner/" + GetBaseCfg(u"Version") + u".bmp");
  for (size_t i = 0; i < kSkinPicturesLoadedSingly; ++i)
    LoadSkinPicture(zip, zipSize, kSkinPicturePaths[i]);
  std::vector<std::u16string> rest;
  for (size_t i = kSkinPicturesLoadedSingly; i < kSkinPicturePaths.size(); ++i)
    rest.emplace_back(kSkinPicturePaths[i]);
  LoadSkinPictureList(rest, zip, zipSize);
}

void LoadSkinPicture(const void* zip, uint32_t zipSize, std::u16string_view path) {
  void* data = nullptr;
  uint32_t length = 0;
  const std::u16string member = GetBaseCfg(u"Brand") + u"/" + std::u16string(path);
  if (!ExtractZipEntryToMemory(zip, zipSize, member, data, length)) return;
  auto record = std::make_unique<PictureRecord>();
  record->picture.data = data;
  record->picture.length = length;
  std::unique_lock lock(g_skinMutex);
  Table().emplace_back(UpperAscii(path), std::move(record));
}

void LoadSkinPictureList(const std::vector<std::u16string>& paths, const void* zip, uint32_t zipSize) {
  for (const auto& path : paths) LoadSkinPicture(zip, zipSize, path);
}

const SkinPicture* GetSkinPicture(std::u16string_view path) {
  const std::u16string wanted = UpperAscii(path);
  std::shared_lock lock(g_skinMutex);
  for (const auto& [name, record] : Table())
    if (name == wanted) return &record->picture;
  return nullptr;
}

void ClearSkinPictures() {
  std::unique_lock lock(g_skinMutex);
  Table().clear();
}
