// A fresh folder under /tmp for one test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Base/TextConvert.h"

class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/unearth-scratch-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::u16string U() const { return Utf8ToUtf16(path_.string()); }

 private:
  std::filesystem::path path_;
};
