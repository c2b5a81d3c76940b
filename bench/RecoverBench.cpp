// Recovery of every file of a volume image through unearth-probe next to `tsk_recover -e` on the
// same image, in one run, both from the page cache (tsk_recover first).
// Usage: bench_RecoverBench IMAGE [PROBE]
// Make a volume of 200,000 small files with the fixture generator (no mount needed):
//   truncate -s 1G v.img && mkntfs -F -f -q v.img && ntfs_fixture_gen v.img gen --many 200000
// Prints the seconds and files written of each and the ratio of their times.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the command with its output in `log`; the seconds it took, or -1 when it could not run.
double Timed(const std::string& command, const std::string& log) {
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system((command + " > " + Quote(log) + " 2>&1").c_str());
  const double seconds = Seconds(start);
  return status == -1 ? -1 : seconds;
}

// The number after `key` in a log ("written 200000", "Files Recovered: 200000"); 0 without one.
uint64_t NumberAfter(const std::string& log, const std::string& key) {
  FILE* f = std::fopen(log.c_str(), "r");
  if (!f) return 0;
  std::string text;
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  std::fclose(f);
  const size_t at = text.rfind(key);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef UNEARTH_PROBE
  const std::string defaultProbe = UNEARTH_PROBE;
#else
  const std::string defaultProbe = "unearth-probe";
#endif
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_RecoverBench IMAGE [PROBE]\n");
    return 2;
  }
  const std::string image = argv[1];
  const std::string probe = argc > 2 ? argv[2] : defaultProbe;
  char pattern[] = "/tmp/unearth-recover-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string work = pattern;
  if (std::system(("cat " + Quote(image) + " > /dev/null").c_str()) != 0) return 1;

  const double theirs = Timed("tsk_recover -e " + Quote(image) + " " + Quote(work + "/theirs"), work + "/theirs.log");
  const uint64_t theirsFiles = NumberAfter(work + "/theirs.log", "Files Recovered: ");
  const double ours = Timed(Quote(probe) + " recover " + Quote(image) + " " + Quote(work + "/ours"), work + "/ours.log");
  const uint64_t oursFiles = NumberAfter(work + "/ours.log", "written ");
  std::printf("unearth-probe recover: %.2f s, %llu files\n", ours, static_cast<unsigned long long>(oursFiles));
  std::printf("tsk_recover -e:        %.2f s, %llu files\n", theirs, static_cast<unsigned long long>(theirsFiles));
  std::printf("time ratio (ours / tsk_recover): %.2f\n", ours / theirs);
  std::filesystem::remove_all(work);
  return 0;
}
