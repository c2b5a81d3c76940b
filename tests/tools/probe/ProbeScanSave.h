// The deep scan's save and resume options of the probe (ProbeScanSave.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "Carve/Scan/ScanTypes.h"
#include "FoundFiles/VolumeRecord.h"
#include "Platform/HeadlessUiBridge.h"
#include "Probe.h"

struct DeepSaveOptions {
  std::string saveDir;      // data folder to save into when the block loop ends
  uint64_t stopAfterChunks = 0;
  uint64_t saveRunningAfter = 0;  // with saveDir: save while the scan runs, once N blocks were handled
  std::string resumeFile;   // a scan-save file to resume from
  std::string offerDir;     // data folder whose offer is taken
};

// The headless bridge with the probe's answers: the second button, except Yes to "UseSaveData"
// when the offer is taken.
class ProbeAnswerBridge : public HeadlessUiBridge {
 public:
  void TakeOffer(bool take) { takeOffer_ = take; }

 protected:
  uint32_t ShowMessageBoxOnUi(const std::u16string& text, const std::u16string& first,
                              const std::u16string& second) override;

 private:
  bool takeOffer_ = false;
};

// Takes args[i] (and its value) when it is one of the options; i moves past them.
bool ParseDeepSaveOption(const ProbeArgs& args, size_t& i, DeepSaveOptions& out);
// Before the scan starts: data folder, hooks, the device's scan-save path, the answers.
void PrepareDeepSave(const DeepSaveOptions& options, VolumeRecord& device, ProbeAnswerBridge& bridge, ScanState& state);
// After the scan: "chunks read", and for a save its path, done chunks and hits; false when a save
// was asked for and none was written ("save failed", a tab and what the window's message says of it).
bool ReportDeepSave(const DeepSaveOptions& options);
