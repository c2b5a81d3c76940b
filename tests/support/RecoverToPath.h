// A found file recovered to a path as the recovery job does it: into the open target folder,
// under the path's last part (SaveFoundFileAt), with a session of its own.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>

#include "Base/TextConvert.h"
#include "Recover/Copier.h"

inline uint32_t RecoverToPath(FoundFileStore& store, const std::string& path, ProgressBlock& progress, uint32_t a,
                              uint32_t n, uint32_t copyMode) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return 0;
  CopySession session;
  CopyOutcome outcome;
  return SaveFoundFileAt(store, nullptr, ShareFolder(folderFd), Utf8ToUtf16(path.substr(slash + 1)), progress, a, n,
                         copyMode, TargetName::kUnique, session, outcome);
}
