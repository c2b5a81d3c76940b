// The language table: every text the user sees is looked up by its key.
#pragma once

#include <string>
#include <string_view>

// One "key:text" line of a language file.
void AddLanguageLine(std::u16string_view line);
// Marks the table loaded; lookups answer the empty text before that.
void SetLanguageLoaded(bool loaded);
// The text of a key (case-insensitive, with or without its trailing ':'), or the empty text.
std::u16string GetLangText(std::u16string_view key);
inline std::u16string GetLangText(const char16_t* key) { return GetLangText(std::u16string_view(key)); }
