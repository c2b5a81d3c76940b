#include "Player/MpvLibrary.h"

#include <dlfcn.h>

#include <string>

#include "Player/MpvPlayerKernel.h"

namespace {

std::string g_problem;  // written once, inside the first LoadMpvLibrary

const MpvLibrary* Load() {
  // Bound at once: a symbol that a broken installation lacks shows here, not in the middle of
  // playing.
  void* module = dlopen(kMpvLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* error = dlerror();
    g_problem = error ? error : kMpvLibraryName;
    return nullptr;
  }
  static MpvLibrary library;
#define UNEARTH_MPV_RESOLVE(name)                                                \
  library.name = reinterpret_cast<decltype(library.name)>(dlsym(module, #name)); \
  if (!library.name) {                                                           \
    g_problem = std::string(kMpvLibraryName) + " lacks " #name;                  \
    return nullptr;                                                              \
  }
  UNEARTH_MPV_ENTRY_POINTS(UNEARTH_MPV_RESOLVE)
#undef UNEARTH_MPV_RESOLVE
  // The player speaks one major version of libmpv's client API; another cannot be driven.
  const unsigned long major = library.mpv_client_api_version() >> 16;
  if (major != kPlayerClientApiMajor) {
    g_problem = std::string(kMpvLibraryName) + " speaks client API " + std::to_string(major) + ", not " +
                std::to_string(kPlayerClientApiMajor);
    return nullptr;
  }
  return &library;
}

}  // namespace

const MpvLibrary* LoadMpvLibrary() {
  static const MpvLibrary* const library = Load();
  return library;
}

const char* MpvLibraryProblem() {
  LoadMpvLibrary();
  return g_problem.c_str();
}
