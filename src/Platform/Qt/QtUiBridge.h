// The bridge of the running application: handlers and message boxes run on the Qt GUI thread.
#pragma once

#include "Platform/UiBridge.h"

class QtUiBridge : public UiBridge {
 public:
  bool IsUiThread() const override;

 protected:
  void Enqueue(std::function<void()> fn) override;
  uint32_t ShowMessageBoxOnUi(const std::u16string& text, const std::u16string& first,
                              const std::u16string& second) override;
};
