/*
 * Checks a volume's records against its structural rules and returns at most `limit` readable
 * problem lines. A first pass checks each present record's child array and that every listed child
 * is present and names the lister as its parent, counting how often each id is listed. A second
 * pass checks parents and single listing, and walks up each parent chain with a memo so cycles and
 * dead ends are caught. A third pass recounts folder totals post-order over the child lists from
 * the root and compares them with the stored ones.
 */
#include "FoundFiles/RecordInvariants.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Collects formatted lines until the limit is reached; later ones are dropped silently, and each
// line is cut to 199 characters by vsnprintf.
class Problems {
 public:
  explicit Problems(size_t limit) : limit_(limit) {}
  bool Full() const { return lines_.size() >= limit_; }
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (Full()) return;
    char text[200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    lines_.emplace_back(text);
  }
  std::vector<std::string> Take() { return std::move(lines_); }

 private:
  size_t limit_;
  std::vector<std::string> lines_;
};

}  // namespace

std::vector<std::string> CheckRecordInvariants(const VolumeRecord& volume, size_t limit) {
  Problems problems(limit);
  const uint32_t n = volume.nextId;
  std::vector<uint32_t> timesListed(n, 0);

  for (uint32_t id = 1; id < n && !problems.Full(); ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (!r) continue;
    if (r->childCount > r->childCapacity || (r->childCount && !r->children))
      problems.Add("record %u: child count %u, capacity %u", id, r->childCount, r->childCapacity);
    if (r->childCount && !IsFolderRecord(*r)) problems.Add("file %u has %u children", id, r->childCount);
    if (!r->children) continue;
    // Also bounded by capacity, so a count above capacity, already reported, never reads past the
    // array.
    for (uint32_t i = 0; i < r->childCount && i < r->childCapacity; ++i) {
      uint32_t c = r->children[i];
      const FileRecord* child = FindFileRecord(volume, c);
      if (!child) {
        problems.Add("record %u lists absent id %u", id, c);
        continue;
      }
      ++timesListed[c];
      if (child->parent != id) problems.Add("record %u lists %u, whose parent is %u", id, c, child->parent);
    }
  }

  // Parents, listing, and reaching the root (memo: 0 unknown, 1 reaches, 2 does not, 3 on path).
  std::vector<uint8_t> reach(n, 0);
  // Seeding the root as reaching ends every upward walk that arrives there.
  if (kRootFolderId < n) reach[kRootFolderId] = 1;
  std::vector<uint32_t> path;
  for (uint32_t id = 1; id < n && !problems.Full(); ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (!r) continue;
    if (id == kRootFolderId) {
      if (r->parent != kRootFolderId) problems.Add("root's parent is %u", r->parent);
      if (timesListed[id]) problems.Add("root is listed %u times", timesListed[id]);
      continue;
    }
    if (r->parent == id)
      problems.Add("record %u is its own parent", id);
    else if (!FindFileRecord(volume, r->parent))
      problems.Add("record %u: parent %u is absent", id, r->parent);
    if (timesListed[id] != 1) problems.Add("record %u is listed %u times", id, timesListed[id]);

    path.clear();
    uint32_t cur = id;
    // Stays "does not reach" when the walk stops at an absent record or at a record marked 3; e.g.
    // a cycle 7→8→7 marks 7 and 8 as 3, the walk meets 7 again, and both become 2.
    uint8_t verdict = 2;
    while (true) {
      const FileRecord* c = cur < n ? FindFileRecord(volume, cur) : nullptr;
      if (!c) break;
      if (reach[cur] == 1 || reach[cur] == 2) {
        verdict = reach[cur];
        break;
      }
      if (reach[cur] == 3) break;  // a cycle
      reach[cur] = 3;
      path.push_back(cur);
      cur = c->parent;
    }
    // Every record on the walked path takes the verdict, so later walks through them stop at once.
    for (uint32_t p : path) reach[p] = verdict;
    if (verdict != 1) problems.Add("record %u does not reach the root", id);
  }

  // Totals: a post-order recount over the child lists from the root.
  const FileRecord* root = FindFileRecord(volume, kRootFolderId);
  if (!root || problems.Full()) return problems.Take();
  struct Frame {
    const FileRecord* record;
    uint32_t next;
    uint64_t files;
    uint64_t bytes;
  };
  // Keeps a child listed twice, or a loop through child lists, from being counted or entered
  // again.
  std::vector<bool> visited(n, false);
  visited[kRootFolderId] = true;
  std::vector<Frame> stack{{root, 0, 0, 0}};
  while (!stack.empty() && !problems.Full()) {
    Frame& f = stack.back();
    if (f.next < f.record->childCount) {
      uint32_t c = f.record->children[f.next++];
      const FileRecord* child = FindFileRecord(volume, c);
      if (!child || visited[c]) continue;
      visited[c] = true;
      if (IsFolderRecord(*child)) {
        stack.push_back({child, 0, 0, 0});
      } else {
        f.files += 1;
        f.bytes += child->size;
      }
      continue;
    }
    // Copied before pop_back because `f` refers into the stack.
    Frame done = f;
    stack.pop_back();
    // The root's stored totals are never compared, though its children's sums still reach its
    // frame.
    if (done.record->id != kRootFolderId &&
        (done.record->filesBelow != done.files || done.record->size != done.bytes)) {
      problems.Add("folder %u holds %u files / %llu bytes, recount gives %llu / %llu", done.record->id,
                   done.record->filesBelow, static_cast<unsigned long long>(done.record->size),
                   static_cast<unsigned long long>(done.files), static_cast<unsigned long long>(done.bytes));
    }
    // Adding the finished folder's counts to its parent frame makes each folder's recount include
    // everything below it.
    if (!stack.empty()) {
      stack.back().files += done.files;
      stack.back().bytes += done.bytes;
    }
  }
  return problems.Take();
}
