// Files of the crash tests (and other tests' private copies): a temporary folder and whole-file
// reads.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/WholeFile.h"

// Makes a unique folder under the system temp folder and removes it with all its contents when the
// object goes. It cannot be copied, so only one owner deletes the folder. If mkdtemp fails, Path()
// is empty and nothing is removed.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "unearth-crash") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp overwrites the XXXXXX in place, so it needs the string's writable buffer.
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::byte> ReadBytes(const std::filesystem::path& path) {
  return SlurpFile<std::vector<std::byte>>(path);
}
