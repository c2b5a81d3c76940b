// The skin picture table: the pictures that the skinned windows draw, taken once from the
// configuration package at start-up and shared read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One picture's bytes (BMP or PNG) as stored in the package. Callers decode from them and must
// neither change nor release them; they stay until the table is cleared (at exit, or by tests).
struct SkinPicture {
  const void* data = nullptr;  // a checked-heap block owned by the table
  uint32_t length = 0;
};

// Loads the edition's banner ("Banner/<Version>.bmp") and then every path of kSkinPicturePaths
// from the brand's folder of the plain package. Missing pictures are skipped silently.
void LoadSkinPictures(const void* zip, uint32_t zipSize);
// One picture: the member "<Brand>/<path>"; nothing is added when it is missing, empty or
// unreadable.
void LoadSkinPicture(const void* zip, uint32_t zipSize, std::u16string_view path);
void LoadSkinPictureList(const std::vector<std::u16string>& paths, const void* zip, uint32_t zipSize);

// The picture loaded under that path (compared upper-cased), or null.
const SkinPicture* GetSkinPicture(std::u16string_view path);

// Releases every picture.
void ClearSkinPictures();
