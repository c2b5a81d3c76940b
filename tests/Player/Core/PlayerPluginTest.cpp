// The plug-in objects, the factory's loading of the player library and the error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Base/LanguageTable.h"
#include "Player/MpvLibrary.h"
#include "Player/PlaybackError.h"
#include "Player/PlayerKernel.h"
#include "Player/PlayerPlugin.h"

namespace {

// Counters of the test table's start and stop entries, shared by every test here, so each test
// that reads them sets them to zero first. StartCounting returns the running count, 1 on its first
// call.
int g_starts = 0;
int g_stops = 0;
int StartCounting(framework::PluginHost*) { return ++g_starts; }
// GetNone and FetchNone return null, so a factory built on this table gives null from Get and
// Fetch even once loaded.
PlayerKernel* GetNone() { return nullptr; }
void StopCounting() { ++g_stops; }
void* FetchNone() { return nullptr; }

// Keeps every name and service the plug-in registers, so the test can check them and delete the
// service itself; every registration returns 0.
struct RecordingHost : framework::PluginHost {
  std::vector<std::pair<std::u16string, framework::Service*>> registered;
  int RegisterService(const char16_t* name, framework::Service* service, int) override {
    registered.emplace_back(name, service);
    return 0;
  }
};

// The loader of a test's player library (one table at a time), put back after the test.
const PlayerLibraryEntries* g_tableOfTest = nullptr;
// A non-null table installs a captureless lambda, made a plain function pointer by the unary +,
// that returns g_tableOfTest; null installs LoadMpvPlayerLibrary. The loader in place before is
// kept in `before` and put back on destruction.
struct LibrarySeam {
  explicit LibrarySeam(const PlayerLibraryEntries* entries)
      : before(SetPlayerLibraryLoader(entries != nullptr ? +[] { return g_tableOfTest; } : &LoadMpvPlayerLibrary)) {
    g_tableOfTest = entries;
  }
  ~LibrarySeam() {
    SetPlayerLibraryLoader(before);
    g_tableOfTest = nullptr;
  }
  PlayerLibraryLoader before;
};

}  // namespace

TEST(PlayerPlugin, CreatorAndServiceNames) {
  framework::Plugin* plugin = CreatePlayerKernelPlugin();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(std::u16string(plugin->GetName()), u"PlayerKernelPlugin");
  EXPECT_EQ(static_cast<PlayerKernelPlugin*>(plugin)->Value(), 2);
  int out = 7;
  plugin->Query(nullptr, &out);
  EXPECT_EQ(out, 0);
  // Only the exact name gives a service: other case, a trailing space, empty and null all give
  // null.
  for (const char16_t* name : {u"playerfactory", u"PLAYERFACTORY", u"PlayerFactory ", u"", static_cast<const char16_t*>(nullptr)}) {
    EXPECT_EQ(plugin->CreateService(name, nullptr), nullptr);
  }
  // Each call makes a new factory owned by the caller, so the two differ and both are deleted
  // here.
  framework::Service* first = plugin->CreateService(u"PlayerFactory", nullptr);
  framework::Service* second = plugin->CreateService(u"PlayerFactory", nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_NE(dynamic_cast<PlayerFactoryImp_0*>(first), nullptr);
  EXPECT_EQ(first->Value(), 0.0);
  delete first;
  delete second;

  RecordingHost host;
  // Registering hands the host one factory service, which the test then owns and deletes.
  EXPECT_EQ(plugin->Register(&host), 0);
  ASSERT_EQ(host.registered.size(), 1u);
  EXPECT_EQ(host.registered[0].first, u"PlayerFactory");
  EXPECT_NE(host.registered[0].second, nullptr);
  delete host.registered[0].second;
  // Release deletes the plug-in (a leak or a double free shows under the sanitizers).
  plugin->Release();
}

TEST(PlayerPlugin, FactoryStartsTheLibraryOnceAndStopsItWhenDestroyed) {
  const PlayerLibraryEntries entries = {StartCounting, GetNone, StopCounting, FetchNone};
  LibrarySeam seam(&entries);
  g_starts = g_stops = 0;
  {
    // Building the factory does not start the library; EnsureLoaded starts it once, and destroying
    // the factory calls stop once.
    PlayerFactoryImp_0 factory(nullptr);
    EXPECT_EQ(g_starts, 0);
    EXPECT_EQ(factory.Get(), nullptr);
    EXPECT_EQ(factory.Fetch(), nullptr);
    EXPECT_TRUE(factory.EnsureLoaded());
    EXPECT_EQ(g_starts, 1);
    EXPECT_EQ(g_stops, 0);
  }
  EXPECT_EQ(g_stops, 1);
}

TEST(PlayerPlugin, MissingEntryPointFailsWithoutStarting) {
  g_starts = g_stops = 0;
  // Each table lacks one of its four entries, so EnsureLoaded fails before calling start, and
  // destroying the factory calls no stop either.
  const PlayerLibraryEntries tables[] = {
      {nullptr, GetNone, StopCounting, FetchNone},
      {StartCounting, nullptr, StopCounting, FetchNone},
      {StartCounting, GetNone, nullptr, FetchNone},
      {StartCounting, GetNone, StopCounting, nullptr},
  };
  for (const PlayerLibraryEntries& entries : tables) {
    LibrarySeam seam(&entries);
    {
      PlayerFactoryImp_0 factory(nullptr);
      EXPECT_FALSE(factory.EnsureLoaded());
      EXPECT_EQ(factory.Get(), nullptr);
    }
  }
  EXPECT_EQ(g_starts, 0);
  EXPECT_EQ(g_stops, 0);
}

TEST(PlayerPlugin, LinkedLibraryGivesPlayers) {
  // A null table puts the application's loader back for this test.
  LibrarySeam mpv(nullptr);  // the application's loader
  PlayerFactoryImp_0 factory(nullptr);
  ASSERT_NE(LoadPlayerLibrary(), nullptr) << MpvLibraryProblem();
  EXPECT_EQ(factory.Fetch(), LoadPlayerLibrary());
  PlayerKernel* first = factory.Get();
  PlayerKernel* second = factory.Get();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  first->Release();
  second->Release();
}

TEST(PlaybackError, Texts) {
  // The table is cleared before and after, so lines from other tests cannot change the texts.
  ClearLanguageTable();
  for (const char16_t* line : {u"PlayErrFormat:Cannot play", u"PlayErrFormatScanning:Cannot play yet",
                               u"PlayErrTypeLabel:Reason:", u"PlayErrType0:read", u"PlayErrType1:player",
                               u"PlayErrType2:format", u"PlayErrType3:media", u"PlayErrDamaged:damaged"}) {
    AddLanguageLine(line);
  }
  SetLanguageLoaded(true);
  struct Case {
    uint64_t type;
    int64_t detail;
    bool scanning;
    std::u16string text;
  };
  // Types 0 to 3 take PlayErrType0 to 3, kPlayErrorDamaged takes PlayErrDamaged, and type 7 has no
  // line, so its reason is empty. Scanning takes the PlayErrFormatScanning heading. Detail 0 gives
  // the heading alone; otherwise the text is heading, two spaces, label, a tab, reason and a
  // newline.
  const Case cases[] = {
      {2, 1, false, u"Cannot play  Reason:\tformat\n"},
      {0, 1, true, u"Cannot play yet  Reason:\tread\n"},
      {3, 1, false, u"Cannot play  Reason:\tmedia\n"},
      {kPlayErrorDamaged, 1, false, u"Cannot play  Reason:\tdamaged\n"},
      {7, 1, false, u"Cannot play  Reason:\t\n"},
      {2, 0, false, u"Cannot play"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildPlaybackErrorText(c.type, c.detail, c.scanning), c.text) << c.type << " " << c.detail;
  }
  ClearLanguageTable();
}
