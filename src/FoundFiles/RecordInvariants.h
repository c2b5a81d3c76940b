// A consistency check of a volume's record tree, for tests and for debugging damaged volumes.
//
// A sound tree: every present record other than the root names a present parent that lists it
// exactly once; every listed id is a present record whose parent is the lister; only folders
// have children; every record reaches the root; and every folder other than the root carries
// the totals (`filesBelow`, `size`) of the files below it. The root's totals are only set by a
// count, so they are not checked.
#pragma once

#include <string>
#include <vector>

#include "FoundFiles/VolumeRecord.h"

// One line per problem found; empty when the tree is sound. The list stops after `limit` lines.
std::vector<std::string> CheckRecordInvariants(const VolumeRecord& volume, size_t limit = 50);
