// The one trace sink. Silent unless the environment variable UNEARTH_TRACE names a file, to which
// every traced line is appended.
#pragma once

#include <string_view>

void Trace(std::u16string_view text);
