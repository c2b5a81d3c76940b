// Metafiles (WMF, EMF) are drawn by a program of their own, unearth-metafile, started for each
// drawing: the libraries that read them are not trusted with found files inside this process.
// The child limits and confines itself before it reads anything (address space, CPU time, no file
// writes, few files, no core; no privilege and a seccomp filter: MetafileDrawMain.cpp); the
// metafile goes in on its standard input and the checked header and RGBA pixels come back on its
// standard output, both bounded. A child that crashes, hits a limit, writes anything but a
// well-formed answer, or outlives its time (it is then killed) means no picture for that file.
// The child is always reaped.
//
// Time: a thumbnail's drawing may take the wall-clock bound the engine's start-up installs, a
// preview's kMetafilePreviewTimeFactor times that (a person waits for it; a grid of thumbnails
// must not). The child's CPU time is limited a little below its wall-clock time. A drawing that
// runs out of either is too complex to draw in time, not damaged.
//
// posix_spawn starts it (argument vector, no shell, nothing run between fork and exec), so any
// worker thread may draw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Recover/Imaging/Image.h"

enum class MetafileOutcome {
  kDrawn,
  kRefused,     // the drawer exited without a picture (not drawable, damaged)
  kCrashed,     // ended by a signal: a fault, its memory limit, or a call its filter forbids
  kTimedOut,    // outlived its wall-clock bound and was killed, or ran out of CPU time
  kBadAnswer,   // exited 0 with a header or pixel count that does not hold
  kNotStarted,  // no drawer beside the program, or it could not be started
  kStopped,     // the caller's stop flag was set
  kNotConfined, // it could not set its limits or confine itself, and drew nothing
};

struct MetafileDrawing {
  MetafileOutcome outcome = MetafileOutcome::kNotStarted;
  int signal = 0;  // the signal that ended the drawer (kCrashed)
  DecodedImage image;
};

// Draws the metafile in a child: box 0 at its own size, else fitted into box x box; no side
// passes maxSide (at most kMetafileMaxSide); within the time of its use.
MetafileDrawing DrawMetafileInChild(const uint8_t* bytes, size_t length, uint32_t box, uint32_t maxSide,
                                    ImageUse use = ImageUse::kThumbnail, const std::atomic<bool>* stop = nullptr);

// The drawer's path, which the engine's start-up installs: unearth-metafile in the program's
// folder (StandardMetafileDrawerPath). Until one is installed nothing is drawn. Returns the path
// installed before.
std::string SetMetafileDrawerPath(std::string path);
std::string MetafileDrawerPath();
std::string StandardMetafileDrawerPath();
// How long a thumbnail's drawing may take before the child is killed, which the engine's start-up
// installs (kMetafileWallBound; until then, and with 0, that one holds). Returns the bound
// installed before.
constexpr std::chrono::milliseconds kMetafileWallBound{5000};
std::chrono::milliseconds SetMetafileWallBound(std::chrono::milliseconds bound);
constexpr int kMetafilePreviewTimeFactor = 4;
// The wall-clock time a drawing of that use may take, and the CPU seconds its child is given.
std::chrono::milliseconds MetafileTimeLimit(ImageUse use);
unsigned MetafileCpuSeconds(std::chrono::milliseconds timeLimit);
