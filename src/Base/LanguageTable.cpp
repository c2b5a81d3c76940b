#include "Base/LanguageTable.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace {
std::mutex g_langMutex;
std::vector<std::pair<std::u16string, std::u16string>> g_table;
std::atomic<bool> g_loaded{false};

std::u16string LowerAscii(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return out;
}

std::u16string_view TrimBlanksAndTabs(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

void AddLanguageLine(std::u16string_view line) {
  size_t colon = line.find(u':');
  if (colon == std::u16string_view::npos || colon == 0) return;
  std::u16string key = LowerAscii(line.substr(0, colon + 1));
  std::u16string text(TrimBlanksAndTabs(line.substr(colon + 1)));
  std::lock_guard lock(g_langMutex);
  for (auto& entry : g_table) {
    if (entry.first == key) {
      entry.second = std::move(text);
      return;
    }
  }
  g_table.emplace_back(std::move(key), std::move(text));
}

void SetLanguageLoaded(bool loaded) { g_loaded.store(loaded); }

std::u16string GetLangText(std::u16string_view key) {
  if (!g_loaded.load() || key.empty()) return {};
  std::u16string wanted = LowerAscii(key);
  if (wanted.back() != u':') wanted.push_back(u':');
  std::lock_guard lock(g_langMutex);
  for (const auto& entry : g_table)
    if (entry.first == wanted) return entry.second;
  return {};
}
