#pragma once

#include <string>

// "<major>.<minor> <bits>" of the running kernel, for example "6.1 64".
std::u16string GetOsVersionText();
