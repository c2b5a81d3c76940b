// The deep scan's fixed cost and memory, measured on `unearth-probe deep` as a user runs it (whole
// processes), each figure printed against its goal:
//
//   bench_DeepScanFootprintBench [--runs N] [--probe PATH] [--peer PATH] [--to FOLDER]
//                                [--big-mib N] [--hit-mib N] [--skip-big] [--skip-hits]
//
// 1. Fixed cost: a 16 MiB random image, the probe and `cat` in interleaved pairs (wall, cpu, peak
//    RSS); goal: the probe's median wall at most 1.0 s. With --peer (an earlier probe) the two
//    probes run in interleaved pairs too.
// 2. Peak memory of a 2 GiB random image (--big-mib): random bytes hold (almost) no hit, so the
//    scan's peak is its memory before the first hit; the hits found are printed. RSS and PSS are
//    sampled from /proc/PID/smaps_rollup every 10 ms: RSS counts a page once per mapping, and the
//    read ring's memory file is mapped three times (both halves of the mirror and the producer's
//    slot mappings), so PSS is the figure that counts each page once. Goal: 160 MiB. PhotoRec runs
//    over the same image as the peer when it is installed.
// 3. Memory per million hits: an image of --hit-mib MiB (default 512) with a small whole MIDI file
//    at every 2 KiB, next to a random image of the same size; (peak PSS with hits - peak PSS without)
//    scaled to a million hits, over the whole run and until the scan ends (the probe's listing of
//    what was found comes after it). Goal: 200 MiB.
// The images are made in FOLDER (default /dev/shm, else $TMPDIR) and removed at the end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchImage.h"
#include "ProcessPair.h"

namespace {

struct Sampled {
  double peakRssMiB = 0;  // from the samples
  double peakPssMiB = 0;
  // The same until the probe reports the scan's end ("throughput:" on stderr), before it builds
  // and prints its listing of what was found.
  double scanRssMiB = 0;
  double scanPssMiB = 0;
  double maxrssMiB = 0;  // the kernel's own peak RSS (wait4)
  double wall = -1;
  int exitCode = -1;
  uint64_t outputLines = 0;  // lines of stdout that start with the wanted prefix
};

// kB of one field of smaps_rollup ("Rss:", "Pss:"), 0 when missing.
double RollupMiB(const std::string& text, const char* field) {
  const size_t at = text.find(field);
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + std::strlen(field), nullptr) / 1024.0;
}

bool FileHolds(const std::string& path, const char* text) {
  std::ifstream in(path);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.find(text) != std::string::npos;
}

// Runs argv with stdout to `output` (stderr beside it), sampling RSS and PSS until it ends; counts
// the output lines that start with `prefix` when one is given.
Sampled RunSampled(const std::vector<std::string>& argv, const std::string& output, const char* prefix) {
  Sampled s;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string errors = output + ".err";
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return s;
  const std::string rollup = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  int status = 0;
  rusage usage{};
  bool scanEnded = false;
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    scanEnded = scanEnded || FileHolds(errors, "throughput:");
    std::ifstream in(rollup);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    s.peakRssMiB = std::max(s.peakRssMiB, RollupMiB(text, "\nRss:"));
    s.peakPssMiB = std::max(s.peakPssMiB, RollupMiB(text, "\nPss:"));
    if (!scanEnded) {
      s.scanRssMiB = s.peakRssMiB;
      s.scanPssMiB = s.peakPssMiB;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s.wall = SecondsSince(begin);
  s.maxrssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  s.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  unlink(errors.c_str());
  if (prefix) {
    std::ifstream in(output);
    std::string line;
    while (std::getline(in, line)) s.outputLines += line.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return s;
}

// A file of `mib` MiB holding a whole 26-byte MIDI file at the start of every 2 KiB, zeros between.
bool MakeHitFile(const std::string& path, uint64_t mib, uint64_t& hits) {
  static const uint8_t kMidi[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0x60,
                                  'M', 'T', 'r', 'k', 0, 0, 0, 4, 0, 0xFF, 0x2F, 0};
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> buffer(1 << 20, 0);
  for (size_t at = 0; at < buffer.size(); at += 2048) std::memcpy(buffer.data() + at, kMidi, sizeof kMidi);
  bool ok = true;
  for (uint64_t i = 0; i < mib && ok; ++i) ok = write(fd, buffer.data(), buffer.size()) == static_cast<ssize_t>(buffer.size());
  hits = mib * 512;
  return close(fd) == 0 && ok;
}

std::vector<double> Column(const std::vector<Sampled>& runs, double Sampled::*field) {
  std::vector<double> out;
  for (const Sampled& r : runs) out.push_back(r.*field);
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string probe = BesideThisProgram(argv[0], "unearth-probe");
  std::string peer;
  uint64_t bigMib = 2048, hitMib = 512;
  int runs = 7;
  bool skipBig = false, skipHits = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--runs" && value) runs = std::atoi(argv[++i]);
    else if (a == "--probe" && value) probe = argv[++i];
    else if (a == "--peer" && value) peer = argv[++i];
    else if (a == "--to" && value) folder = argv[++i];
    else if (a == "--big-mib" && value) bigMib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--hit-mib" && value) hitMib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--skip-big") skipBig = true;
    else if (a == "--skip-hits") skipHits = true;
  }
  const std::string tag = folder + "/unearth-footprint-" + std::to_string(getpid());
  const std::string out = tag + ".out";
  int failures = 0;

  // 1. Fixed cost.
  {
    const std::string small = tag + "-16.img";
    if (!MakeRandomFile(small, 16)) return 1;
    CatSeconds(small);
    std::printf("== fixed cost: deep scan of a 16 MiB random image vs cat\n");
    const PairFigures f = RunPairs({probe, "deep", small}, {"cat", small}, runs);
    PrintPairs("probe", "cat", f);
    std::vector<double> walls;
    for (const ProcessRun& r : f.a) walls.push_back(r.wall);
    const double median = Median(walls);
    std::printf("fixed cost median %.3f s, goal <= 1.000 s: %s\n", median, Verdict(median <= 1.0));
    if (!peer.empty()) {
      std::printf("== fixed cost: this probe (A) vs %s (B)\n", peer.c_str());
      PrintPairs("probe", "peer", RunPairs({probe, "deep", small}, {peer, "deep", small}, runs));
    }
    failures += f.ok ? 0 : 1;
    unlink(small.c_str());
  }

  // 2. Peak memory before the first hit.
  if (!skipBig) {
    const std::string big = tag + "-big.img";
    if (!MakeRandomFile(big, bigMib)) {
      std::fprintf(stderr, "cannot make %s\n", big.c_str());
      return 1;
    }
    CatSeconds(big);
    std::printf("== peak memory: deep scan of a %llu MiB random image (3 runs; MiB)\n",
                static_cast<unsigned long long>(bigMib));
    std::vector<Sampled> scans;
    for (int i = 0; i < 3; ++i) scans.push_back(RunSampled({probe, "deep", big, "--list-hits"}, out, "hit\t"));
    std::printf("%-22s %10s %10s %10s\n", "", "min", "median", "max");
    PrintSpread("probe peak PSS", Column(scans, &Sampled::peakPssMiB));
    PrintSpread("probe peak RSS", Column(scans, &Sampled::peakRssMiB));
    PrintSpread("probe maxrss (wait4)", Column(scans, &Sampled::maxrssMiB));
    PrintSpread("probe wall s", Column(scans, &Sampled::wall));
    std::printf("hits found: %llu (exit %d)\n", static_cast<unsigned long long>(scans.back().outputLines),
                scans.back().exitCode);
    const double pss = Median(Column(scans, &Sampled::peakPssMiB));
    std::printf("peak before the first hit (median PSS) %.1f MiB, goal <= 160 MiB: %s\n", pss, Verdict(pss <= 160));
    std::printf("  (RSS counts the ring's memory file once per mapping; PSS counts each page once)\n");
    const int photorecOk = std::system("command -v photorec > /dev/null 2>&1");
    if (photorecOk == 0) {
      const std::string recup = tag + "-recup";
      const Sampled p = RunSampled({"photorec", "/log", "/d", recup, "/cmd", big, "partition_none,search"}, out, nullptr);
      std::printf("photorec peak PSS %.1f MiB, RSS %.1f MiB, maxrss %.1f MiB, wall %.1f s (exit %d)\n",
                  p.peakPssMiB, p.peakRssMiB, p.maxrssMiB, p.wall, p.exitCode);
      std::system(("rm -rf " + ShellQuote(recup) + "* photorec.log").c_str());
    } else {
      std::printf("photorec not installed: no peer figure\n");
    }
    unlink(big.c_str());
  }

  // 3. Memory per million hits.
  if (!skipHits) {
    const std::string hitsImage = tag + "-hits.img";
    const std::string plain = tag + "-plain.img";
    uint64_t planted = 0;
    if (!MakeHitFile(hitsImage, hitMib, planted) || !MakeRandomFile(plain, hitMib)) {
      std::fprintf(stderr, "cannot make the hit images in %s\n", folder.c_str());
      return 1;
    }
    CatSeconds(hitsImage);
    CatSeconds(plain);
    std::printf("== memory per million hits: %llu MiB with a MIDI file every 2 KiB vs random bytes (3 runs; MiB)\n",
                static_cast<unsigned long long>(hitMib));
    std::vector<Sampled> with, without;
    for (int i = 0; i < 3; ++i) {
      with.push_back(RunSampled({probe, "deep", hitsImage, "--list-hits"}, out, "hit\t"));
      without.push_back(RunSampled({probe, "deep", plain}, out, nullptr));
    }
    std::printf("%-22s %10s %10s %10s\n", "", "min", "median", "max");
    PrintSpread("hits peak PSS", Column(with, &Sampled::peakPssMiB));
    PrintSpread("random peak PSS", Column(without, &Sampled::peakPssMiB));
    PrintSpread("hits peak RSS", Column(with, &Sampled::peakRssMiB));
    PrintSpread("random peak RSS", Column(without, &Sampled::peakRssMiB));
    PrintSpread("hits scan PSS", Column(with, &Sampled::scanPssMiB));
    PrintSpread("random scan PSS", Column(without, &Sampled::scanPssMiB));
    PrintSpread("hits wall s", Column(with, &Sampled::wall));
    const uint64_t found = with.back().outputLines;
    std::printf("hits planted %llu, found %llu\n", static_cast<unsigned long long>(planted),
                static_cast<unsigned long long>(found));
    if (found > 0) {
      const double scale = 1e6 / static_cast<double>(found);
      const double pss = (Median(Column(with, &Sampled::peakPssMiB)) - Median(Column(without, &Sampled::peakPssMiB))) * scale;
      const double rss = (Median(Column(with, &Sampled::peakRssMiB)) - Median(Column(without, &Sampled::peakRssMiB))) * scale;
      const double scanPss =
          (Median(Column(with, &Sampled::scanPssMiB)) - Median(Column(without, &Sampled::scanPssMiB))) * scale;
      std::printf("memory per million hits: %.1f MiB PSS (%.1f MiB RSS), goal <= 200 MiB: %s\n", pss, rss,
                  Verdict(pss <= 200));
      std::printf("  of the scan and its organisation alone, before the probe lists the results: %.1f MiB PSS\n",
                  scanPss);
    } else {
      ++failures;
    }
    unlink(hitsImage.c_str());
    unlink(plain.c_str());
  }
  unlink(out.c_str());
  return failures == 0 ? 0 : 1;
}
