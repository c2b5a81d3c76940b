// The player plug-in: the plug-in object that hands out the "PlayerFactory" service, the service
// that starts the player library and passes on its players, and the exported creator.
//
// The player library is libmpv, loaded with dlopen by the first factory that starts it
// (MpvLibrary.h); its four entry points ("start", "get", "stop", "fetch") are a table bound to our
// libmpv player (MpvPlayerKernel). The table is "loaded" when libmpv loads and speaks client
// API 2. Tests swap the table for their own.
#pragma once

#include <cstdint>

#include "Player/PlayerKernel.h"

namespace framework {

class Service {
 public:
  virtual ~Service() = default;
  virtual double Value() = 0;
};

// What a plug-in registers its services with.
class PluginHost {
 public:
  // Registers (or, with a null service, records the failure of) the named service.
  virtual int RegisterService(const char16_t* name, Service* service, int flags) = 0;

 protected:
  ~PluginHost() = default;
};

class Plugin {
 public:
  virtual const char16_t* GetName() = 0;
  virtual const char16_t* GetDescription() = 0;
  virtual const char16_t* GetVersion() = 0;
  virtual int SetValue(int value) = 0;
  virtual int Start() = 0;
  virtual int Stop() = 0;
  virtual int Register(PluginHost* host) = 0;
  virtual int Unregister(PluginHost* host) = 0;
  virtual int Notify(void* argument) = 0;
  // A new service of that name (the caller owns it), null for a name the plug-in does not serve.
  virtual Service* CreateService(const char16_t* name, PluginHost* host) = 0;
  virtual void Query(void* argument, int* out) = 0;
  // Deletes the plug-in.
  virtual void Release() = 0;
  virtual ~Plugin() = default;
};

// Shared plumbing of plug-in classes (none needed here); no virtual table of its own.
template <class T>
class PluginImpl {};

}  // namespace framework

// The player library's entry points.
struct PlayerLibraryEntries {
  int (*start)(framework::PluginHost* host);
  PlayerKernel* (*get)();  // a new player (the caller ends it with Release)
  void (*stop)();
  void* (*fetch)();
};
// The table of the player library from the installed loader; null when it cannot be used or no
// loader is installed.
const PlayerLibraryEntries* LoadPlayerLibrary();
// Where the player library comes from: the application's start-up installs LoadMpvPlayerLibrary.
// Returns the loader installed before.
using PlayerLibraryLoader = const PlayerLibraryEntries* (*)();
PlayerLibraryLoader SetPlayerLibraryLoader(PlayerLibraryLoader loader);
// The libmpv table, loading libmpv the first time; null when it cannot be used (MpvLibraryProblem
// says why).
const PlayerLibraryEntries* LoadMpvPlayerLibrary();

class PlayerFactory : public framework::Service {
 public:
  virtual PlayerKernel* Get() = 0;
  virtual void* Fetch() = 0;
};

class PlayerFactoryImp_0 : public PlayerFactory {
 public:
  explicit PlayerFactoryImp_0(framework::PluginHost* host) : host_(host) {}
  ~PlayerFactoryImp_0() override;
  PlayerFactoryImp_0(const PlayerFactoryImp_0&) = delete;
  PlayerFactoryImp_0& operator=(const PlayerFactoryImp_0&) = delete;

  double Value() override { return 0.0; }
  // A new player from the library's "get"; null when the library cannot be started.
  PlayerKernel* Get() override;
  void* Fetch() override;
  // Loads and starts the library once; false when it or one of its entry points is missing.
  bool EnsureLoaded();

 private:
  decltype(PlayerLibraryEntries::start) start_ = nullptr;
  decltype(PlayerLibraryEntries::get) get_ = nullptr;
  decltype(PlayerLibraryEntries::stop) stop_ = nullptr;
  decltype(PlayerLibraryEntries::fetch) fetch_ = nullptr;
  bool started_ = false;
  const PlayerLibraryEntries* module_ = nullptr;
  framework::PluginHost* host_ = nullptr;  // not owned; may be null
};

class PlayerKernelPlugin : public framework::PluginImpl<PlayerKernelPlugin>, public framework::Plugin {
 public:
  const char16_t* GetName() override { return u"PlayerKernelPlugin"; }
  const char16_t* GetDescription() override { return u""; }
  const char16_t* GetVersion() override { return u""; }
  int SetValue(int value) override {
    value_ = value;
    return 0;
  }
  int Start() override { return 0; }
  int Stop() override { return 0; }
  int Register(framework::PluginHost* host) override;
  int Unregister(framework::PluginHost*) override { return 0; }
  int Notify(void*) override { return 0; }
  // A new PlayerFactoryImp_0 for exactly "PlayerFactory" (letter case counts), else null.
  framework::Service* CreateService(const char16_t* name, framework::PluginHost* host) override;
  void Query(void*, int* out) override {
    if (out) *out = 0;
  }
  void Release() override { delete this; }

  int Value() const { return value_; }

 private:
  int value_ = 2;
};

// The exported creator: a new PlayerKernelPlugin (value 2); its user ends it with Release.
extern "C" framework::Plugin* CreatePlayerKernelPlugin();
