// The machine identity that event reports carry: 32 hexadecimal digits that stay the same for
// one computer. It is derived from the system's machine id with a keyed hash of this program's
// own, so the raw id never leaves the machine and other programs' derived ids cannot be matched
// with ours. Without a machine id a random identity is made and kept in the settings file.
#pragma once

#include <string>

constexpr size_t kMachineIdentityDigits = 32;

// The identity derived from the machine id file (normally /etc/machine-id: 32 hexadecimal digits
// and a line end). Empty when the file is missing, unreadable or not a machine id.
std::string MachineIdentityFromFile(const std::string& machineIdPath);
// 32 lower-case hexadecimal digits from the system's random source; empty when it fails.
std::string RandomMachineIdentity();
// True for exactly 32 hexadecimal digits.
bool IsMachineIdentity(const std::string& text);

// The start-up step: the identity from /etc/machine-id (or /var/lib/dbus/machine-id), else a
// random one for now. Sets the process-wide identity text (Base/AppFacts.h).
void MakeMachineIdentity(const std::string& machineIdPath = {});
// After the settings folder exists: a random identity is replaced by the one kept in the settings
// file ("MachineId"), or kept there for the next runs. Does nothing for a derived identity.
void KeepMachineIdentity();
