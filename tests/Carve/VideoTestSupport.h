// Builders of QuickTime atoms for the video tests: big-endian fields, tracks with their sample
// tables, whole moov atoms and small files.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace video_test {

using Bytes = std::vector<uint8_t>;

inline void Be32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Be64(Bytes& b, uint64_t v) {
  Be32(b, static_cast<uint32_t>(v >> 32));
  Be32(b, static_cast<uint32_t>(v));
}
inline void Put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Bytes Atom(const char* type, const Bytes& payload) {
  Bytes b;
  Be32(b, static_cast<uint32_t>(payload.size() + 8));
  b.insert(b.end(), type, type + 4);
  Put(b, payload);
  return b;
}

inline Bytes Container(const char* type, std::initializer_list<Bytes> children) {
  Bytes payload;
  for (const Bytes& c : children) Put(payload, c);
  return Atom(type, payload);
}

// mvhd or mdhd, version 0 (or another version with the same layout, which readers skip).
inline Bytes TimeAtom(const char* type, uint32_t creation, uint32_t scale, uint32_t duration, uint8_t version = 0) {
  Bytes p = {version, 0, 0, 0};
  Be32(p, creation);
  Be32(p, creation);  // modification
  Be32(p, scale);
  Be32(p, duration);
  p.resize(p.size() + 80, 0);
  return Atom(type, p);
}

inline Bytes Handler(const char* kind) {
  Bytes p(8, 0);
  p.insert(p.end(), kind, kind + 4);
  p.resize(p.size() + 13, 0);
  return Atom("hdlr", p);
}

struct StscEntry {
  uint32_t firstChunk, samplesPerChunk;
};

inline Bytes Stsc(const std::vector<StscEntry>& entries) {
  Bytes p(4, 0);
  Be32(p, static_cast<uint32_t>(entries.size()));
  for (const StscEntry& e : entries) {
    Be32(p, e.firstChunk);
    Be32(p, e.samplesPerChunk);
    Be32(p, 1);
  }
  return Atom("stsc", p);
}

inline Bytes Stsz(const std::vector<uint32_t>& sizes, uint32_t common = 0, uint32_t count = 0) {
  Bytes p(4, 0);
  Be32(p, common);
  Be32(p, common ? count : static_cast<uint32_t>(sizes.size()));
  if (!common)
    for (uint32_t s : sizes) Be32(p, s);
  return Atom("stsz", p);
}

inline Bytes ChunkOffsets(const std::vector<uint64_t>& offsets, bool wide = false) {
  Bytes p(4, 0);
  Be32(p, static_cast<uint32_t>(offsets.size()));
  for (uint64_t o : offsets) {
    if (wide) {
      Be64(p, o);
    } else {
      Be32(p, static_cast<uint32_t>(o));
    }
  }
  return Atom(wide ? "co64" : "stco", p);
}

// 2023-05-06 07:08:09 as seconds since 1904.
constexpr uint32_t kCreation2023 = 1683356889u + 2082844800u;

inline Bytes Track(const char* handler, const Bytes& stsc, const Bytes& stsz, const Bytes& chunkOffsets,
                   uint32_t creation = kCreation2023, uint8_t timeVersion = 0) {
  return Container("trak", {Atom("tkhd", Bytes(84, 0)),
                            Container("mdia", {TimeAtom("mdhd", creation, 1000, 10000, timeVersion), Handler(handler),
                                               Container("minf", {Container("stbl", {Atom("stsd", Bytes(8, 0)),
                                                                                     stsc, stsz, chunkOffsets})})})});
}

// A video track of n samples of `size` bytes, one chunk each, the first at `first`.
inline Bytes SimpleVideoTrack(uint32_t n, uint32_t size, uint64_t first, uint8_t timeVersion = 0) {
  std::vector<uint64_t> offsets;
  for (uint32_t i = 0; i < n; ++i) offsets.push_back(first + uint64_t{i} * size);
  return Track("vide", Stsc({{1, 1}}), Stsz(std::vector<uint32_t>(n, size)), ChunkOffsets(offsets), kCreation2023,
               timeVersion);
}

inline Bytes Moov(uint32_t creation, std::initializer_list<Bytes> tracks) {
  Bytes payload = TimeAtom("mvhd", creation, 600, 6000);
  for (const Bytes& t : tracks) Put(payload, t);
  return Atom("moov", payload);
}

inline Bytes Ftyp(const char* brand = "isom") {
  Bytes p(brand, brand + 4);
  Be32(p, 512);
  p.insert(p.end(), brand, brand + 4);
  return Atom("ftyp", p);
}

// How long a fuzz loop runs: `brief` in the test suite, or UNEARTH_FUZZ_SECONDS when set
// (the long runs made by hand).
inline std::chrono::milliseconds FuzzBudget(std::chrono::milliseconds brief) {
  const char* seconds = std::getenv("UNEARTH_FUZZ_SECONDS");
  return seconds ? std::chrono::milliseconds(std::strtoull(seconds, nullptr, 10) * 1000) : brief;
}

// Calls step(rng) until the budget is spent; one call that spends more than 5 s of processor time
// (or 2 minutes of wall time) ends the process: a hang is a failure, not a slow test. Processor
// time, because on a loaded machine a short input can wait seconds for a core.
template <typename Step>
uint64_t RunFuzzLoop(std::chrono::milliseconds budget, Step step) {
  std::mt19937 rng(1234);
  clockid_t stepClock{};
  if (pthread_getcpuclockid(pthread_self(), &stepClock) != 0) stepClock = CLOCK_MONOTONIC;
  auto read = [](clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
  };
  std::atomic<int64_t> startedCpu{0}, startedWall{0};
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int64_t cpu = startedCpu.load(), wall = startedWall.load();
      if (wall == 0) continue;
      if (read(stepClock) - cpu > int64_t{5} * 1000000000 || read(CLOCK_MONOTONIC) - wall > int64_t{120} * 1000000000) {
        std::fprintf(stderr, "fuzz: one input ran for more than 5 s\n");
        std::abort();
      }
    }
  });
  const auto end = std::chrono::steady_clock::now() + budget;
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    startedCpu = read(stepClock);
    startedWall = read(CLOCK_MONOTONIC);
    step(rng);
    startedWall = 0;
    ++runs;
  }
  done = true;
  watchdog.join();
  return runs;
}

// Mutations of a seed: bytes replaced, set to 00 or FF, bits flipped, the input cut short.
template <typename Body>
uint64_t FuzzFor(std::chrono::milliseconds brief, const Bytes& seed, Body body) {
  Bytes input;
  return RunFuzzLoop(FuzzBudget(brief), [&](std::mt19937& rng) {
    input = seed;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const size_t at = rng() % input.size();
      switch (rng() % 4) {
        case 0: input[at] = static_cast<uint8_t>(rng()); break;
        case 1: input[at] = (rng() & 1) ? 0xFF : 0x00; break;
        case 2: input.resize(at); break;
        default: input[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      }
    }
    body(input);
  });
}

}  // namespace video_test
