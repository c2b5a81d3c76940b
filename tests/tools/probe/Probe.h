// Subcommands of unearth-probe. Each takes the arguments after its name and returns the exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using ProbeArgs = std::vector<std::string>;

struct VolumeRecord;
// A path given relative to where the probe was started, made absolute: the data folder, the saved
// scans' index and the devices they name are whole paths, as the window gives them.
std::string AbsolutePath(const std::string& path);
// The whole-disk record of the image or device at path (made absolute), or of sectors start to
// start + count - 1 of it (count 0: to the end). 0 when made, else the exit code after a message on
// stderr.
int MakeProbeScanDevice(const std::string& path, uint64_t start, uint64_t count, VolumeRecord& device);
// Why the image or device at path could not be opened (an empty file, a folder, a missing file...),
// on the standard error in the engine's own words, after OpenImageFile failed.
void PrintOpenFailure(const std::string& path);

int ProbeDevices(const ProbeArgs& args);
int ProbeParts(const ProbeArgs& args);
int ProbeList(const ProbeArgs& args);
int ProbeRecover(const ProbeArgs& args);
int ProbeNtfsLog(const ProbeArgs& args);
// recover ... --job current|selection, and open (ProbeJobs.cpp).
int ProbeRecoverJob(const ProbeArgs& args);
int ProbeOpen(const ProbeArgs& args);
int ProbeThumb(const ProbeArgs& args);
int ProbePreview(const ProbeArgs& args);
int ProbeDeep(const ProbeArgs& args);
// deep with --edition NAME / --set KEY=VALUE (ProbeVideo.cpp): the edition's configuration is
// applied inside ProbeDeep (ApplyProbeEdition, false when it cannot be read), and the rebuilt
// videos are reported and copied at its end (ReportProbeVideos: the number of failed copies).
struct FoundFileStore;
int ProbeDeepEdition(const ProbeArgs& args);
bool ApplyProbeEdition();
uint32_t ReportProbeVideos(FoundFileStore& store);
// The MTS runs of the hit table, one "mts" line each (ProbeMts.cpp).
void PrintMtsHits();
// notice URL [--version V] (ProbeNotice.cpp).
int ProbeNotice(const ProbeArgs& args);
// image (ProbeImage.cpp): a device copied into a raw image file.
int ProbeImage(const ProbeArgs& args);
int ProbeScanSave(const ProbeArgs& args);
// carve FILE [--type N] (ProbeCarve.cpp): the carving calls of the deep scan over a file.
int ProbeCarve(const ProbeArgs& args);
// text FILE [--type N] (ProbeText.cpp): preview text, document info and carved name of a file.
int ProbeText(const ProbeArgs& args);
// play IMAGE /CAPTION/PATH [--seek MS] [--dump FILE] [--fail-lba A-B] (ProbePlay.cpp): a found file
// played through the player plug-in without screen or sound.
int ProbePlay(const ProbeArgs& args);
// uevents [--seconds N] [--poll] [--sysfs DIR] (ProbeUevents.cpp): device change events as the
// main window counts them.
int ProbeUevents(const ProbeArgs& args);
