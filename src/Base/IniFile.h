// Reading one value of an INI-style settings file (the installation settings "Base.dat").
//
// The rules are those of the classic private-profile reader: "[Section]" lines open sections,
// "name=value" lines set values, lines that start with ';' are comments. Section and value names
// are compared without regard to ASCII case and the first match in file order wins. The value is
// trimmed of blanks and tabs, loses one pair of enclosing quotes (" or '), and is cut to 259
// units. The file is UTF-8 (an optional UTF-8 byte-order mark is skipped) or UTF-16LE with its
// byte-order mark.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t kIniValueMaxUnits = 259;

// The value, or the empty text when the file, the section or the name is missing.
std::u16string ReadIniValue(const std::u16string& path, std::u16string_view section,
                            std::u16string_view name);

// The same over the file's bytes already in memory.
std::u16string ReadIniValueFromBytes(const void* bytes, uint32_t size, std::u16string_view section,
                                     std::u16string_view name);
