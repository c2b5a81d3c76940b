// Publisher documents that start with the 01 C3 5B 50 header.
#include "Carve/Formats/FormatRegistrations.h"

namespace {

SignatureRowResult PublisherRow(const uint8_t* s, uint8_t& type, uint64_t) {
  return SectorWord(s, 0) == SignatureWord(1, 0xC3, 0x5B, 0x50) ? SignatureFound(type, kTypePub) : kRowNo;
}

}  // namespace

void RegisterPublisherFormat() { AddSignatureRow(9, {0x01}, PublisherRow); }
