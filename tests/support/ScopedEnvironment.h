// Environment variables set or removed for one test, put back as they were after it.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

class ScopedEnvironment {
 public:
  ScopedEnvironment& Set(const char* name, const char* value) {
    const char* before = std::getenv(name);
    saved_.push_back({name, before != nullptr, before ? before : ""});
    if (value) setenv(name, value, 1);
    else unsetenv(name);
    return *this;
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) setenv(it->name.c_str(), it->value.c_str(), 1);
      else unsetenv(it->name.c_str());
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};
