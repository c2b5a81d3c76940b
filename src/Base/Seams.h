// Seams: the calls one part of the program makes into a part it may not name (the found-file
// store into the carving code, the engine into the windows). Each is a function pointer that the
// program's start-up installs; until then the call does nothing, or what its owner documents.
//
// Every seam lists itself in one process-wide table when it is constructed, so a start-up check
// can walk the table and tell that the program installed each one: a seam added later cannot be
// forgotten. Seams are installed by start-up functions (never by static initialisers, which a
// program that does not reference their file never runs) and by tests, which put the real one
// back afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

// Who installs a seam: every program (the engine's own calls between its parts), or the
// application alone (its windows and its run journal; command-line programs have none).
enum class SeamSide : uint8_t { kEngine, kApplication };

class SeamEntry {
 public:
  const char* Name() const { return name_; }
  SeamSide Side() const { return side_; }
  virtual bool Installed() const = 0;

 protected:
  // Appends the entry to the process-wide table (seams live in static storage and stay listed).
  SeamEntry(const char* name, SeamSide side);
  ~SeamEntry() = default;

 private:
  friend std::vector<const SeamEntry*> ListSeams();
  const char* name_;
  SeamSide side_;
  const SeamEntry* next_ = nullptr;
};

template <typename Fn>
class Seam final : public SeamEntry {
 public:
  Seam(const char* name, SeamSide side) : SeamEntry(name, side) {}
  // Null uninstalls. Returns what was installed before.
  Fn Set(Fn fn) { return fn_.exchange(fn); }
  Fn Get() const { return fn_.load(); }
  bool Installed() const override { return fn_.load() != nullptr; }

 private:
  std::atomic<Fn> fn_{nullptr};
};

// Every seam of the program, in no particular order.
std::vector<const SeamEntry*> ListSeams();
