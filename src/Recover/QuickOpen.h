// Quick open: a found file is copied into a private temporary folder and opened with the desktop's
// opener. The copies are remembered in the TempFileList, deleted once no program holds them any
// more, and the number and size of copies still in use are limited.
//
// The folder is $XDG_RUNTIME_DIR/unearth/DataRecoveryTemp, else the same below the user's cache
// folder; each level is made 0700 and used only when it is a folder of ours that no group or other
// user may enter, and never on the device being recovered from. Run as root for a user (SUDO_UID or
// PKEXEC_UID), the copy goes to a 0700 folder of that user (below the runtime folder when it is
// the user's, else /run/user/<uid>) and the opener runs as that user. Root for nobody else uses
// its own runtime folder only; without one, quick open is not available.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FoundFiles/FoundFileStore.h"
#include "Recover/RecoverJobs.h"

// Copies that may stay in use before a new quick open is refused, and their total size.
constexpr size_t kMaxTempFilesInUse = 10;
constexpr uint64_t kMaxTempBytesInUse = 0x20000000;

struct TempFileEntry {
  std::u16string path;
  uint64_t size = 0;
};

// 1 when the item's copy was made completely and handed to the opener; 0 otherwise (the caller
// shows its own failure message). copyPath, when given, gets the copy's path (empty when none).
uint32_t QuickOpenFile(FoundFileStore& store, uint32_t a, uint32_t n, void* parent,
                       std::u16string* copyPath = nullptr);
// The worker: copies the item into the job's target folder. 0.
uint32_t QuickOpenFileThread(RecoverJob& job);
// The copy of the job's item (not a folder) into the job's target; the made path goes into
// job.madePath only for a complete copy, a failed one is removed. 1 when complete.
uint32_t SaveJobFile(RecoverJob& job, ProgressBlock& progress);
// Drops the listed copies that are gone, deletes those no program holds (a write lease can be
// taken), and refuses ("CloseTempFileToOpenNew" shown) when more than kMaxTempFilesInUse copies or
// more than kMaxTempBytesInUse bytes are still in use. 1 allowed.
uint32_t CheckTempFiles();
void AddTempFile(const std::u16string& path, uint64_t size);

// The temporary folder, made (0700) when missing; empty when no folder may be used.
std::u16string GetQuickOpenFolder();
