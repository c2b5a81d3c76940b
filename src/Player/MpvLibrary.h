// libmpv, loaded with dlopen the first time a player is set up. Nothing in the program links it:
// its dependency tree (FFmpeg, the sound, video and network libraries: about 200 shared objects)
// would otherwise be loaded and relocated by every run of every command, played or not, and a
// machine without libmpv could not start the program at all.
//
// Only the player's own code calls libmpv, through this table.
#pragma once

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/stream_cb.h>

#define UNEARTH_MPV_ENTRY_POINTS(X)                                                                          \
  X(mpv_client_api_version) X(mpv_create) X(mpv_initialize) X(mpv_terminate_destroy) X(mpv_set_option_string) \
  X(mpv_observe_property) X(mpv_set_wakeup_callback) X(mpv_command_async) X(mpv_wait_event) X(mpv_get_property) \
  X(mpv_stream_cb_add_ro) X(mpv_render_context_create) X(mpv_render_context_free)                             \
  X(mpv_render_context_render) X(mpv_render_context_set_update_callback) X(mpv_request_log_messages)

struct MpvLibrary {
#define UNEARTH_MPV_ENTRY_POINT(name) decltype(&::name) name = nullptr;
  UNEARTH_MPV_ENTRY_POINTS(UNEARTH_MPV_ENTRY_POINT)
#undef UNEARTH_MPV_ENTRY_POINT
};

// The shared object asked for: the soname of client API 2.
inline constexpr const char* kMpvLibraryName = "libmpv.so.2";

// The entry points of libmpv, loaded on the first call (thread-safe) and kept to the end of the
// process: released cores may still be ending on the reaper thread at exit. Null when libmpv is
// not installed, lacks one of the entry points or speaks another major version of the client
// API; MpvLibraryProblem then says which.
const MpvLibrary* LoadMpvLibrary();
// Why libmpv cannot be used, empty when it can (loads it first when that was not tried yet).
const char* MpvLibraryProblem();
