/*
 * Holds process-wide facts behind small getters and setters. The texts sit under one mutex and are
 * returned as copies. The flags, port and scan-state pointer are atomics, read and written without
 * that lock.
 */
#include "Base/AppFacts.h"

#include <mutex>

namespace {
std::mutex g_factsMutex;
std::string g_identity;
std::u16string g_runId;
// Loopback until SetReportEndpoints names a server.
std::string g_generalEndpoint = "127.0.0.1";
std::string g_corvaneEndpoint = "127.0.0.1";
std::atomic<uint16_t> g_reportPort{0};  // 0: no port set
std::atomic<bool> g_optedIn{false};
std::atomic<bool> g_exiting{false};
// Only the pointer is stored; the word it points to belongs to the main dialog.
std::atomic<std::atomic<uint32_t>*> g_scanState{nullptr};
}  // namespace

std::string GetMachineIdentityText() {
  std::lock_guard lock(g_factsMutex);
  return g_identity;
}

void SetMachineIdentityText(const std::string& identity) {
  std::lock_guard lock(g_factsMutex);
  // Keeps at most the first 64 bytes of the text.
  g_identity = identity.substr(0, 64);
}

std::u16string GetRunIdText() {
  std::lock_guard lock(g_factsMutex);
  return g_runId;
}

void SetRunIdText(const std::u16string& runId) {
  std::lock_guard lock(g_factsMutex);
  g_runId = runId;
}

bool IsOptedIn() { return g_optedIn.load(); }
void SetOptedIn(bool optedIn) { g_optedIn.store(optedIn); }

std::string GetReportEndpoint(bool corvaneBrand) {
  std::lock_guard lock(g_factsMutex);
  return corvaneBrand ? g_corvaneEndpoint : g_generalEndpoint;
}

void SetReportEndpoints(const std::string& general, const std::string& corvane) {
  std::lock_guard lock(g_factsMutex);
  g_generalEndpoint = general;
  g_corvaneEndpoint = corvane;
}

uint16_t GetReportPort() {
  uint16_t port = g_reportPort.load();
  // A stored 0 means unset, so SetReportPort(0) brings back 7000.
  return port != 0 ? port : 7000;
}

void SetReportPort(uint16_t port) { g_reportPort.store(port); }

bool IsAppExiting() { return g_exiting.load(); }
void SetAppExiting() { g_exiting.store(true); }
void ClearAppExitingForTest() { g_exiting.store(false); }

void SetMainScanStateWord(std::atomic<uint32_t>* word) { g_scanState.store(word); }
std::atomic<uint32_t>* GetMainScanStateWord() { return g_scanState.load(); }
