// Fixture sets shared by every test process of one build folder. A set is built once, by the first
// process that asks for it, under an exclusive lock (flock on <cache>/<name>.lock), into a temporary
// folder that is renamed into place when complete: processes running in parallel wait on the lock
// and then find the whole set, never a part of it. A process that dies while building leaves only
// its temporary folder, which the next builder removes.
//
// A set lives in <cache>/<name>.k<digest>, the digest being that of the set's key: the bytes of
// everything the set is made from (the recipe's scripts and sources, the generator programs it
// runs, the versions of the tools it calls; see FixtureKeyOfFiles and FixtureKeyOfTools). Any
// change of the recipe gives another key and so another folder; folders of older keys of the same
// name are removed when a new one is built. Recipes compiled into a test program pass the digest of
// their sources that the build computed (see CMakeLists.txt), so a stale program cannot mix its
// recipe with volumes written by a newer one or the other way round.
//
// The sets are shared: tests read them and never change them. A test that changes a fixture works
// on its own copy (CopyFixtureFile).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>

#include "Base/Md5.h"
#include "support/Shell.h"

// The folder of the shared sets: $UNEARTH_FIXTURE_CACHE, else fixture-cache in the build folder
// (where the test programs are).
inline std::string FixtureCacheRoot() {
  if (const char* env = std::getenv("UNEARTH_FIXTURE_CACHE"); env && *env) return env;
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return (program.parent_path() / "fixture-cache").string();
  return (std::filesystem::temp_directory_path() / ("unearth-fixture-cache-" + std::to_string(getuid()))).string();
}

// Key text of files: each path and its bytes ("missing" for a file that cannot be read). A shell
// script of tests/fixtures brings the preamble it sources (fixture-preamble.sh beside it).
inline std::string FixtureKeyOfFiles(std::initializer_list<std::string> paths) {
  std::string key;
  auto add = [&key](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    if (in) bytes << in.rdbuf();
    key += "file " + path + " " + (in ? std::to_string(bytes.str().size()) + "\n" + bytes.str() : "missing") + "\n";
  };
  for (const std::string& path : paths) {
    add(path);
    const std::filesystem::path preamble = std::filesystem::path(path).parent_path() / "fixture-preamble.sh";
    if (std::filesystem::path(path).extension() == ".sh" && std::filesystem::exists(preamble)) add(preamble.string());
  }
  return key;
}

// Key text of tools: what each command prints (its version line), with its exit code.
inline std::string FixtureKeyOfTools(std::initializer_list<std::string> commands) {
  std::string key;
  for (const std::string& command : commands) {
    int code = -1;
    key += "tool " + command + " " + RunShellCommand(command + " 2>&1", &code) + " " + std::to_string(code) + "\n";
  }
  return key;
}

struct SharedFixture {
  std::string dir;    // the complete set; empty on failure
  std::string error;  // why it could not be built
};

// The set `name` (letters, digits, '-' and '_') for `key`; `build` fills the empty folder it is
// given and answers an empty text on success, else what went wrong.
inline SharedFixture SharedFixtureDir(const std::string& name, const std::string& key,
                                      const std::function<std::string(const std::string& dir)>& build) {
  namespace fs = std::filesystem;
  SharedFixture out;
  const fs::path root = FixtureCacheRoot();
  std::error_code ec;
  fs::create_directories(root, ec);
  const std::string digest = CMd5().Digest(key.data(), static_cast<uint32_t>(key.size())).substr(0, 16);
  const fs::path done = root / (name + ".k" + digest);
  if (fs::is_directory(done, ec)) {
    out.dir = done.string();
    return out;
  }
  const int lock = open((root / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) {
    out.error = "cannot open the lock of the fixture cache " + root.string() + ": " + std::strerror(errno);
    return out;
  }
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  if (!fs::is_directory(done, ec)) {
    // Alone here for this name: what is left of older keys and of builders that died goes.
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(name + ".k", 0) == 0 || file.rfind(name + ".build-", 0) == 0) fs::remove_all(entry.path(), ec);
    }
    std::string pattern = (root / (name + ".build-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
      out.error = "cannot make a folder in the fixture cache " + root.string() + ": " + std::strerror(errno);
    } else {
      fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec, ec);
      out.error = build(pattern);
      if (out.error.empty() && rename(pattern.c_str(), done.c_str()) != 0)
        out.error = "cannot put the fixture set " + done.string() + " in place: " + std::strerror(errno);
      if (!out.error.empty()) fs::remove_all(pattern, ec);
    }
  }
  if (out.error.empty()) out.dir = done.string();
  close(lock);
  return out;
}

// The set `name` made by a fixture script run with the set's folder as its one argument; the key
// holds the script's bytes and what the tool commands print.
inline SharedFixture ScriptFixtureSet(const std::string& name, const std::string& script,
                                      std::initializer_list<std::string> toolCommands) {
  const std::string key = FixtureKeyOfFiles({script}) + FixtureKeyOfTools(toolCommands);
  const std::string scriptName = std::filesystem::path(script).filename().string();
  return SharedFixtureDir(name, key, [&](const std::string& dir) {
    int code = -1;
    const std::string log = RunShellCommand(ShellQuote(script) + " " + ShellQuote(dir) + " 2>&1", &code);
    return code == 0 ? std::string() : scriptName + " failed (status " + std::to_string(code) + "): " + log;
  });
}

// A private copy of a shared fixture file (reflinked where the file system can), for a test that
// changes it.
inline bool CopyFixtureFile(const std::string& from, const std::string& to) {
  int code = -1;
  RunShellCommand("cp --reflink=auto --sparse=always " + ShellQuote(from) + " " + ShellQuote(to) + " 2>&1", &code);
  return code == 0;
}
