// What the device panel and thumbnail tests share: the skin tests' application object (fonts,
// theme, the build's configuration package) and a Qt bridge that records the message boxes
// instead of showing them.
#pragma once

#include <string>
#include <vector>

#include "Base/LanguageTable.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Skin/SkinTestApp.h"

class RecordingQtBridge : public QtUiBridge {
 public:
  RecordingQtBridge() { InstallUiBridge(this); }
  ~RecordingQtBridge() override {
    Close();
    InstallUiBridge(nullptr);
  }
  std::vector<std::u16string> shown;
  // The keys of the texts shown, in order (a text that is no language text stays as it is).
  bool ShownText(const char16_t* key) const {
    for (const auto& text : shown)
      if (text == GetLangText(key)) return true;
    return false;
  }

 protected:
  uint32_t ShowMessageBoxOnUi(const std::u16string& text, const std::u16string&, const std::u16string&) override {
    shown.push_back(text);
    return 1;
  }
};
