/*
 * Binds the libmpv player to a plug-in. A fixed entry table's get makes MpvPlayerKernel objects,
 * and a replaceable loader seam yields that table. A factory loads the table once, starts it with
 * its host, hands out players and calls stop when it is destroyed.
 */
#include "Player/PlayerPlugin.h"

#include <atomic>
#include <new>
#include <string_view>

#include "Base/Seams.h"
#include "Player/MpvLibrary.h"
#include "Player/MpvPlayerKernel.h"

namespace {

// The libmpv player's entry points.
int StartMpv(framework::PluginHost*) { return 1; }
// With nothrow, an allocation failure gives null, which the factory's Get passes on to its caller.
PlayerKernel* GetMpvPlayer() { return new (std::nothrow) MpvPlayerKernel; }
void StopMpv() {}
void* FetchMpv();

// Listed in the struct's order: start, get, stop, fetch.
const PlayerLibraryEntries kMpvEntries = {StartMpv, GetMpvPlayer, StopMpv, FetchMpv};
// "fetch" gives the library's own entry table.
void* FetchMpv() { return const_cast<PlayerLibraryEntries*>(&kMpvEntries); }

Seam<PlayerLibraryLoader> g_libraryLoader{"PlayerLibraryLoader", SeamSide::kApplication};

}  // namespace

const PlayerLibraryEntries* LoadMpvPlayerLibrary() {
  // The library is loaded here, the first time a player is asked for.
  return LoadMpvLibrary() ? &kMpvEntries : nullptr;
}

const PlayerLibraryEntries* LoadPlayerLibrary() {
  const PlayerLibraryLoader loader = g_libraryLoader.Get();
  return loader != nullptr ? loader() : nullptr;
}

PlayerLibraryLoader SetPlayerLibraryLoader(PlayerLibraryLoader loader) { return g_libraryLoader.Set(loader); }

PlayerFactoryImp_0::~PlayerFactoryImp_0() {
  if (!started_) return;
  started_ = false;
  stop_();
  module_ = nullptr;
  start_ = nullptr;
  get_ = nullptr;
  stop_ = nullptr;
}

bool PlayerFactoryImp_0::EnsureLoaded() {
  if (started_) return true;
  // A table that was found is kept; a null one is asked for again on the next call.
  if (!module_) {
    module_ = LoadPlayerLibrary();
    if (module_) {
      start_ = module_->start;
      get_ = module_->get;
      stop_ = module_->stop;
      fetch_ = module_->fetch;
    }
  }
  if (!module_ || !start_ || !get_ || !stop_ || !fetch_) return false;
  // start runs once per factory, and only after all four entries are present.
  start_(host_);
  started_ = true;
  return true;
}

PlayerKernel* PlayerFactoryImp_0::Get() { return EnsureLoaded() ? get_() : nullptr; }

void* PlayerFactoryImp_0::Fetch() { return EnsureLoaded() ? fetch_() : nullptr; }

int PlayerKernelPlugin::Register(framework::PluginHost* host) {
  if (!host) return 0;
  framework::Service* service = CreateService(u"PlayerFactory", host);
  // A null service is registered too, which records the failure; the result is 0 either way.
  host->RegisterService(u"PlayerFactory", service, 1);
  return 0;
}

framework::Service* PlayerKernelPlugin::CreateService(const char16_t* name, framework::PluginHost* host) {
  if (!name || std::u16string_view(name) != u"PlayerFactory") return nullptr;
  return new (std::nothrow) PlayerFactoryImp_0(host);
}

extern "C" framework::Plugin* CreatePlayerKernelPlugin() { return new (std::nothrow) PlayerKernelPlugin; }
