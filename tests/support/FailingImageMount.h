// A disk image served through FUSE by tests/fixtures/failing_image_fs.py as MOUNTPOINT/disk.img: a
// real file whose reads fail on chosen sectors, or take their time, as a failing or a slow disk's do.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/Shell.h"

// Whether this machine can serve one: FUSE and python3-fusepy.
inline bool CanServeFailingImage() {
  return access("/dev/fuse", R_OK | W_OK) == 0 &&
         RunShellLine("/usr/bin/python3 -c 'import fusepy' 2>/dev/null && echo ok") == "ok";
}

// The image served on `mountPoint` (made here), unmounted and ended when the object goes. sectors:
// the ranges that fail ("200-335,9000"), or "none"; delayMs: how long every read takes at least.
class FailingImageMount {
 public:
  FailingImageMount(const std::filesystem::path& image, const std::filesystem::path& mountPoint,
                    const std::string& sectors, const std::filesystem::path& log, int delayMs = 0)
      : mountPoint_(mountPoint) {
    std::filesystem::create_directories(mountPoint);
    pid_ = RunShellLine("/usr/bin/python3 '" UNEARTH_SOURCE_DIR "/tests/fixtures/failing_image_fs.py' " +
                        ShellQuote(image.string()) + " " + ShellQuote(mountPoint.string()) + " " + ShellQuote(sectors) +
                        " " + std::to_string(delayMs) + " >" + ShellQuote(log.string()) + " 2>&1 & echo $!");
    // Bounded only to catch a mount that never comes.
    int code = -1;
    RunShellCommand("for i in $(seq 300); do mountpoint -q " + ShellQuote(mountPoint.string()) +
                        " && exit 0; sleep 0.1; done; exit 1",
                    &code);
    mounted_ = code == 0;
  }
  ~FailingImageMount() {
    const std::string where = ShellQuote(mountPoint_.string());
    RunShellCommand("umount " + where + " 2>/dev/null; fusermount -u " + where + " 2>/dev/null; kill " + pid_ +
                    " 2>/dev/null; true");
  }
  FailingImageMount(const FailingImageMount&) = delete;
  FailingImageMount& operator=(const FailingImageMount&) = delete;
  bool Mounted() const { return mounted_; }
  std::filesystem::path Disk() const { return mountPoint_ / "disk.img"; }

 private:
  std::filesystem::path mountPoint_;
  std::string pid_;
  bool mounted_ = false;
};
