// One running copy per edition and version: an exclusive advisory lock on a file in the data
// folder, "<data folder><SingleRunStr>-<Version>.lock". The kernel drops the lock with the last
// descriptor of its holder, so a copy that died leaves nothing stale behind.
#pragma once

#include <cstdint>
#include <string>

enum class InstanceLockResult {
  kTaken,        // this process holds the lock now
  kHeld,         // another copy holds it
  kUnavailable,  // no lock file could be opened (no data folder, unsafe name): run unguarded
};

// Opens (creating when missing) and locks the file; the descriptor stays open in `fd` while the
// lock is held and is closed otherwise. Opened close-on-exec and without following a link, so
// programs started from here (the web opener) never inherit it.
InstanceLockResult TryLockInstanceFile(const std::string& path, int& fd);

// "<SingleRunStr>-<Version>.lock" from the configuration; empty when it is not a safe file name.
std::u16string InstanceLockFileName();

// 1 when another copy runs (after the "SoftRunning" message with "NormalName"), else 0; the lock
// is then held until ReleaseSingleInstance.
uint32_t CheckSingleInstance();
void ReleaseSingleInstance();
