// The file-type catalogue: every type id a found file can carry, its extensions, its fixed
// description and its category, plus the short type names used to name carved files.
//
// The catalogue is built once at start-up (InitTypeNames) and its texts never change afterwards,
// so the lookups that every parser and worker makes (GetTypeIdByFileName, IsPhotoType,
// IsVideoType, GetTypeName) read it without a lock. Only the deep-scan choices (category check
// states and type selected flags) change later, from the settings page; those two fields are
// read and written under the catalogue's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Type ids: 0..176 are slots of the type vector (36..176 file types), 221..232 file-system
// structure codes, 234 "no type".
constexpr uint32_t kTypeSlotCount = 177;
constexpr uint32_t kFirstFileTypeId = 36;
constexpr uint32_t kCategorySlotCount = 13;
constexpr uint32_t kFirstCategoryId = 6;
constexpr uint32_t kTypeNameCount = 233;
constexpr uint32_t kUnknownTypeId = 234;

// Category ids.
constexpr uint32_t kCategoryDocument = 6;
constexpr uint32_t kCategoryPhoto = 7;
constexpr uint32_t kCategoryImage = 8;
constexpr uint32_t kCategoryAudio = 9;
constexpr uint32_t kCategoryVideo = 10;
constexpr uint32_t kCategoryZipFile = 11;
constexpr uint32_t kCategoryOther = 12;

struct FileCategoryRecord {
  uint32_t id = 0;              // equals its slot; 0 in the placeholder slots 0..5
  std::u16string name;          // the UI text of the category's language key
  uint32_t checkState = 1;      // deep-scan tree: 0 none of its types chosen, 1 all, 2 some
  std::vector<uint32_t> typeIds;  // in the order the types were added
};

struct FileTypeRecord {
  uint32_t category = 0;         // 6..12; 0 in spare slots
  uint32_t typeId = 0;           // equals its slot; 0 in spare slots
  std::u16string description;    // fixed text of the program, not a language key
  std::u16string extension;      // main extension without the dot; also the type folder's name
  std::u16string extensionList;  // ';'-separated; the extension itself when a row gives none
  uint32_t flag = 0;
  uint32_t selected = 1;         // 1: the deep scan keeps hits of this type
};

struct FileTypeCatalogue {
  std::vector<FileCategoryRecord> categories;  // kCategorySlotCount, indexed by category id
  std::vector<FileTypeRecord> types;           // kTypeSlotCount, indexed by type id
  std::vector<uint32_t> photoIds;              // ids added under category 7, in order
  std::vector<uint32_t> videoIds;              // ids added under category 10, in order
};

// Builds the catalogue and the type-name table once per process; later calls do nothing.
// Returns 1.
uint32_t InitTypeNames();

// Empties and rebuilds the whole catalogue (check states and selected flags back to 1).
void BuildFileTypeCatalogue();

// allFlag non-zero: every slot (13 / 177 records). Zero: categories 6..12 (7 records), type slots
// 36..176 (141 records, spare slots included), in id order.
void GetFileCategories(std::vector<FileCategoryRecord>& out, uint32_t allFlag);
void GetFileTypes(std::vector<FileTypeRecord>& out, uint32_t allFlag);

// Writes the deep-scan type tree's edited copies back. The tree edits only the check states and
// the selected flags, so those are the fields taken; the texts and lists stay as built. The
// vectors must be whole (13 and 177 records, as GetFileCategories/GetFileTypes with allFlag 1
// give them); otherwise nothing changes and the result is 0. Else returns the number of type
// records.
uint32_t SetFileTypeChoices(const std::vector<FileCategoryRecord>& categories,
                            const std::vector<FileTypeRecord>& types);

// The selected flag of a type slot (0 outside 0..176), and whether every slot 36..176 is selected.
uint32_t IsTypeSelected(uint32_t typeId);
bool AreAllTypesSelected();

// Types a file by its name's last extension (ASCII case folded); kUnknownTypeId for no name, an
// empty name, a name without a dot or whose only dot comes first, and an unknown extension.
uint32_t GetTypeIdByFileName(std::u16string_view fileName);
uint32_t GetTypeIdByFileName(const char16_t* fileName);  // null: kUnknownTypeId

uint32_t IsPhotoType(uint32_t typeId);
uint32_t IsVideoType(uint32_t typeId);

// Types whose files end in data that the FAT32 deleted-file recovery checks against the sector
// fill map (pdf, mht, png, gif, jpg, cr2, html and the source/text types).
uint32_t IsTextLikeType(uint32_t typeId);

// The edition facts that decide which types the product shows. The photo and video editions
// (either video-rebuild switch on, or a product-variant number ending in 05 or 06) keep only
// photo and video types.
struct TypeEditionFacts {
  bool movFragRecovery = false;
  bool mtsFragRecovery = false;
  int productVariant = 0;
};
uint32_t IsTypeEnabledFor(uint32_t typeId, const TypeEditionFacts& facts);

// The running installation's facts, from the configuration store's edition flags and "Key".
// Loops over many files may read them once and call IsTypeEnabledFor.
TypeEditionFacts ReadTypeEditionFacts();

// 1 when files of this type are shown and kept in the running edition, else 0.
uint32_t IsTypeEnabled(uint32_t typeId);

// The MP4 family: ISO media files, whose type the brand of their "ftyp" box decides (a phone's
// .mp4 is often "mp42", which reads as a QuickTime movie), so that a file of one of them may be
// found as another.
constexpr uint32_t kIsoMediaTypes[] = {67, 68, 69, 71, 72};
constexpr bool IsIsoMediaType(uint32_t typeId) {
  for (uint32_t t : kIsoMediaTypes) {
    if (t == typeId) return true;
  }
  return false;
}

// The name of the type's folder in the type view and in the carved files' volume (and so of the
// folder its files are recovered into): the extension, except for the group rows whose extension
// is a text of the Chinese interface ("Word文档", "相机照片", ...). Those take their folder name
// from a language key, and keep the fixed text only when the language has none.
std::u16string TypeFolderName(const FileTypeRecord& type);

// The short name of a type id below 177 (its extension, "***" for spare ids); 0 and `out`
// unchanged for larger ids or before InitTypeNames.
uint32_t GetTypeName(uint32_t typeId, std::u16string& out);
