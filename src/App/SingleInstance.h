// One running copy per edition and version: an exclusive advisory lock on a file
// "<SingleRunStr>-<Version>.lock" in the data folder or, when the data folder takes none (it
// cannot be written), in the session's runtime folder ($XDG_RUNTIME_DIR, else a 0700 folder of
// ours under /tmp). The kernel drops the lock with the last descriptor of its holder, so a copy
// that died leaves nothing stale behind.
//
// The holder listens for a word on a socket named by the lock file itself (its device and inode):
// a second copy asks it to bring its window forward before it says it is running and ends.
#pragma once

#include <cstdint>
#include <functional>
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
// The folder a lock goes to when the data folder takes none: $XDG_RUNTIME_DIR when it is a folder
// of this user that nobody else may enter, else /tmp/unearth-<uid> (made 0700); empty when
// neither is safe.
std::string RuntimeLockFolder();

// 1 when another copy runs (after asking it to bring its window forward, the "SoftRunning"
// message with "NormalName"), else 0; the lock is then held until ReleaseSingleInstance.
uint32_t CheckSingleInstance();
void ReleaseSingleInstance();
// What the holder does when a second copy asks for its window (the application's start-up sets
// it to bring the main window forward; null: nothing). Heard on the GUI thread's event loop.
void SetRaiseFirstWindow(std::function<void()> raise);
