// Every test program starts the engine as the programs do (InstallEngineSeams) before its first
// test, so the parts under test meet the same seams as in the application and the probe.
#include <gtest/gtest.h>

#include "ScanSave/EngineSeams.h"

namespace {

class EngineStart : public ::testing::Environment {
 public:
  void SetUp() override { InstallEngineSeams(); }
};

::testing::Environment* const g_engineStart = ::testing::AddGlobalTestEnvironment(new EngineStart);

}  // namespace
