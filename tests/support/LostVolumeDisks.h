// The disks of tests/fixtures/make-lost-volumes.sh (small partitions, volumes made by the Linux
// tools with their tables lost, images cut short, a volume quick-formatted over, and the manifest of
// their files), made once per build folder through the fixture cache. Read them, never change them.
#pragma once

#include <string>

#include "support/FixtureCache.h"
#include "support/NtfsFixtures.h"
#include "support/Shell.h"

class LostDisks {
 public:
  static const LostDisks& Get() {
    static LostDisks disks;
    return disks;
  }
  const std::string& Error() const { return error_; }
  std::string File(const std::string& name) const { return (std::filesystem::path(dir_) / name).string(); }

 private:
  LostDisks() {
#if !defined(UNEARTH_NTFS_FIXTURE_GEN) || !defined(UNEARTH_EXFAT_FIXTURE_GEN)
    error_ = "the fixture generators were not built";
#else
    for (const char* tool : {"mkntfs", "mkfs.fat", "mkfs.exfat", "mcopy", "sfdisk", "faketime", "python3"}) {
      if (!NtfsFixtures::HaveTool(tool)) {
        error_ = std::string(tool) + " is not installed";
        return;
      }
    }
    const std::string script = std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-lost-volumes.sh";
    const std::string key =
        FixtureKeyOfFiles({script, UNEARTH_NTFS_FIXTURE_GEN, UNEARTH_EXFAT_FIXTURE_GEN}) +
        FixtureKeyOfTools({"PATH=$PATH:/usr/sbin:/sbin mkntfs --version", "PATH=$PATH:/usr/sbin:/sbin mkfs.fat --help",
                           "PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -V", "PATH=$PATH:/usr/sbin:/sbin sfdisk -v",
                           "mcopy -V"});
    const SharedFixture set = SharedFixtureDir("lost-volumes", key, [&](const std::string& dir) {
      int code = -1;
      const std::string log = RunShellCommand(ShellQuote(script) + " " + ShellQuote(dir) + " " +
                                                  ShellQuote(UNEARTH_NTFS_FIXTURE_GEN) + " " +
                                                  ShellQuote(UNEARTH_EXFAT_FIXTURE_GEN) + " 2>&1",
                                              &code);
      return code == 0 ? std::string() : "make-lost-volumes.sh failed: " + log;
    });
    error_ = set.error;
    dir_ = set.dir;
#endif
  }
  std::string dir_;
  std::string error_;
};

