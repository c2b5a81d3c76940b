// The partitioned disk images of tests/fixtures/make-disks.sh, built once per test program into a
// private temporary folder (removed at exit). The generator needs no loop device and no mount; a
// missing tool makes it fail, and with it every test that asks for the images.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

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

  ~DiskFixtures() {
    if (!root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }

 private:
  DiskFixtures() {
    char pattern[] = "/tmp/unearth-disks-XXXXXX";
    if (!mkdtemp(pattern)) {
      error_ = "cannot make a temporary folder";
      return;
    }
    root_ = pattern;
    const std::string log = root_ + "/make-disks.log";
    const std::string command = std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-disks.sh '" +
                                root_ + "/disks' > '" + log + "' 2>&1";
    const int status = std::system(command.c_str());
    if (status != 0) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      error_ = "make-disks.sh failed (status " + std::to_string(status) + "): " + text.str();
      return;
    }
    dir_ = root_ + "/disks";
  }

  std::string root_;
  std::string dir_;
  std::string error_;
};
