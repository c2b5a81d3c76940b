// Decoding 8-bit texts whose encoding the data does not declare (tags, document properties,
// archive member names): UTF-8 when the bytes are valid UTF-8, otherwise the legacy code page
// named by the installation setting "AnsiCodePage" (windows-1252 when unset or unknown).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Reads up to the first NUL or `length` bytes. Bytes the code page does not define become U+FFFD.
std::u16string DecodeAnsiText(const void* bytes, size_t length);
// The same with a named code page (an iconv name such as "windows-1251" or "CP936").
std::u16string DecodeAnsiTextAs(const void* bytes, size_t length, std::string_view codePage);
// Bytes whose encoding the data declares (a Windows code page number such as 1252, 932 or 65001):
// decoded by that code page alone, up to the first NUL or `length` bytes; the installation's code
// page when iconv does not know the number. Undefined bytes become U+FFFD.
std::u16string DecodeCodePageText(const void* bytes, size_t length, uint32_t codePage);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool IsStrictUtf8(const void* bytes, size_t length);
