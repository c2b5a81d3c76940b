// The partitioned disk images of tests/fixtures/make-disks.sh, built once per build folder into the
// shared fixture cache (read them, never change them). The generator needs no loop device and no mount; a
// missing tool makes it fail, and with it every test that asks for the images.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/FixtureCache.h"

class DiskFixtures {
 public:
  // The folder holding mbr.img, gpt.img, ... and volumes/; empty when the generator failed
  // (Error() then tells why).
  static const DiskFixtures& Get() {
    static DiskFixtures fixtures;
    return fixtures;
  }

  const std::string& Dir() const { return dir_; }
  const std::string& Error() const { return error_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  // One volume of layout.txt.
  struct Volume {
    std::string image;
    uint64_t start = 0;
    uint64_t sectors = 0;
    std::string fs;
    std::string label;
  };
  std::vector<Volume> VolumesOf(const std::string& image) const {
    std::vector<Volume> out;
    std::ifstream in(File("layout.txt"));
    Volume v;
    while (in >> v.image >> v.start >> v.sectors >> v.fs >> v.label) {
      if (v.image == image) out.push_back(v);
    }
    return out;
  }


 private:
  // The key holds the script and the versions of the tools it runs.
  DiskFixtures() {
    const SharedFixture set =
        ScriptFixtureSet("disks", std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-disks.sh",
                         {"dpkg-query -W dosfstools exfatprogs ntfs-3g gdisk", "PATH=$PATH:/usr/sbin:/sbin sfdisk -v"});
    error_ = set.error;
    dir_ = set.dir;
  }

  std::string dir_;
  std::string error_;
};
