// UTF-8 <-> UTF-16 conversion at the operating-system boundary.
//
// The system keeps every text as UTF-16 (char16_t). Paths, sockets and the terminal speak UTF-8,
// so texts are converted there and nowhere else.
#pragma once

#include <string>
#include <string_view>

// Decodes UTF-8; an invalid or cut-off sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);

// Encodes UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// Encodes a name for use as a path part; an unpaired surrogate becomes '_', so the result never
// holds a replacement character that would collide with a real one.
std::string Utf16NameToUtf8(std::u16string_view name);

// Shorthand for literal ASCII/UTF-8 texts.
inline std::u16string U16(std::string_view utf8) { return Utf8ToUtf16(utf8); }
