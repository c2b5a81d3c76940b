#pragma once

#include <string>

// "<major>.<minor>.<bits>" of the running kernel: its release's first two numbers, then 64 for a
// 64-bit kernel and 32 otherwise; for example "6.1.64". Reports and the allocation-failure
// message carry it.
std::u16string GetOsVersionText();
