// The document readers of the archives that are sized while one block's sectors are matched run
// on a helper thread, beside the matching of the block's later sectors. A reader only reads the
// block, which stays where it is until the block is done with; the block's hits get their infos
// before anything else sees them. One helper thread serves every block reading of the process.
#pragma once

#include <cstdint>
#include <memory>

#include "Carve/Scan/CarveItem.h"
#include "Carve/Scan/ScanTypes.h"

class BlockDocumentReading {
 public:
  // Opens the reading for the block this thread matches next, of `length` bytes at `block`: only
  // documents that lie wholly inside it are handed to the helper.
  BlockDocumentReading(const uint8_t* block, uint64_t length);
  // Waits for the readers still at work when Finish was not called; their infos are freed.
  ~BlockDocumentReading();
  BlockDocumentReading(const BlockDocumentReading&) = delete;
  BlockDocumentReading& operator=(const BlockDocumentReading&) = delete;

  // Waits for the block's readers (reading on this thread what the helper has not begun) and
  // gives each document's hit in `hits` its info; the hits are those the block's matching added,
  // in the order of their starts. Ends the reading.
  void Finish(ScanHitList& hits);

  struct State;

 private:
  void Close();
  std::unique_ptr<State> state_;
};

// Hands the reading of a sized document to the helper thread: true when a block reading is open on
// this thread, the document lies wholly in its block and the helper runs. The item's extra is then
// emptied and its hit gets the info at Finish. False: the caller reads the document itself.
bool ReadDocumentInfoLater(const uint8_t* data, CarveItem& item, uint32_t size);
