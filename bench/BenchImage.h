// Image files of the benchmarks: random bytes made in $TMPDIR and removed at the end, read once
// into the page cache so every run reads the same cached bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

inline double SecondsSince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// The text in single quotes for the shell.
inline std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline bool MakeRandomFile(const std::string& path, uint64_t mib) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::mt19937_64 random(42);
  std::vector<uint64_t> buffer(1 << 17);  // 1 MiB
  for (uint64_t i = 0; i < mib; ++i) {
    for (uint64_t& w : buffer) w = random();
    if (write(fd, buffer.data(), buffer.size() * 8) != static_cast<ssize_t>(buffer.size() * 8)) {
      close(fd);
      return false;
    }
  }
  return close(fd) == 0;
}

// Seconds of `cat FILE > /dev/null`, -1 when it failed.
inline double CatSeconds(const std::string& path) {
  const auto begin = std::chrono::steady_clock::now();
  if (std::system(("cat " + ShellQuote(path) + " > /dev/null").c_str()) != 0) return -1;
  return SecondsSince(begin);
}

// A random image of `mib` MiB in $TMPDIR (or /tmp), removed when this goes; or the caller's own
// image, kept. Either is read once into the page cache.
class BenchImage {
 public:
  BenchImage(const std::string& given, const char* name, uint64_t mib) : path_(given) {
    if (path_.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/unearth-" + name + "-" + std::to_string(getpid()) + ".img";
      made_ = true;
      if (!MakeRandomFile(path_, mib)) {
        std::fprintf(stderr, "cannot make %s\n", path_.c_str());
        return;
      }
    }
    ok_ = CatSeconds(path_) >= 0;
  }
  ~BenchImage() {
    if (made_) unlink(path_.c_str());
  }
  BenchImage(const BenchImage&) = delete;
  BenchImage& operator=(const BenchImage&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool made_ = false;
  bool ok_ = false;
};
