// Small builders for record tests: a volume with its standard folders that is released at the
// end of the test (so LeakSanitizer sees every block), and shorthand for files and folders.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "Base/LanguageTable.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/RecordBuild.h"
#include "FoundFiles/RecordInvariants.h"
#include "FoundFiles/VolumeRecord.h"

// Passes when the volume's tree is sound; otherwise lists what is wrong.
inline ::testing::AssertionResult IsSound(const VolumeRecord& volume) {
  std::vector<std::string> problems = CheckRecordInvariants(volume);
  if (problems.empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  for (const std::string& line : problems) failure << line << "\n";
  return failure;
}
#define EXPECT_SOUND(volume) EXPECT_TRUE(IsSound(volume))

using Ids = std::vector<uint32_t>;
using Lines = std::vector<std::string>;

// Registers the category texts and marks the language as loaded before the type names and the
// catalogue are built, because both read from the texts just added.
inline void LoadRecordTestTexts() {
  for (const char16_t* line : {u"FileLost:Lost Files", u"Document:Documents", u"Photo:Photos",
                               u"Image:Images", u"Audio:Audio", u"Video:Videos", u"ZipFile:Archives",
                               u"Other:Other files"})
    AddLanguageLine(line);
  SetLanguageLoaded(true);
  InitTypeNames();
  BuildFileTypeCatalogue();  // category names from the texts just loaded
}

// Owns one volume for the length of a test, and its destructor frees all of its records. Copying
// is deleted so that no two objects free the same records.
struct TestVolume {
  VolumeRecord v;

  // By default the root and lost folders exist and the child lists are rebuilt, so files can go
  // under kRootFolderId at once. Pass false for a bare volume.
  explicit TestVolume(bool standardFolders = true) {
    if (standardFolders) {
      AddRootAndLostFolders(v);
      RebuildChildLists(v, false);
    }
  }
  ~TestVolume() { FreeVolumeRecords(v); }
  TestVolume(const TestVolume&) = delete;
  TestVolume& operator=(const TestVolume&) = delete;

  FileRecord* At(uint32_t id) { return FindFileRecord(v, id); }

  // Returns the id the volume stored, or 0 when AddRecord refused the record.
  uint32_t Add(uint32_t parent, std::u16string_view name, uint32_t kind, uint64_t size = 0,
               bool link = true, uint32_t id = 0, uint64_t location = 0, uint32_t created = 0) {
    FileRecord r;
    InitFileRecord(r, parent, name, kind);
    r.id = id;
    r.size = size;
    r.location = location;
    r.created = created;
    uint32_t stored = AddRecord(v, r, link);
    // A refused record was not taken by the volume, so FreeVolumeRecords would never reach it and
    // it is released here.
    if (!stored) FreeFileRecord(&r);
    return stored;
  }
  uint32_t Folder(uint32_t parent, std::u16string_view name, bool link = true, uint32_t id = 0) {
    return Add(parent, name, kKindExistingFolder, 0, link, id);
  }
  uint32_t File(uint32_t parent, std::u16string_view name, uint64_t size, bool link = true,
                uint32_t id = 0) {
    return Add(parent, name, kKindExistingFile, size, link, id);
  }
};

// Gives a readable placeholder for a missing record, so an equality check fails with a message
// instead of dereferencing null.
inline std::u16string NameOf(const FileRecord* r) {
  return r ? std::u16string(RecordName(*r)) : std::u16string(u"<absent>");
}

// Copies the child ids so they can be compared as a vector. A missing record or child array gives
// an empty list.
inline std::vector<uint32_t> ChildrenOf(const FileRecord* r) {
  if (!r || !r->children) return {};
  return std::vector<uint32_t>(r->children, r->children + r->childCount);
}
