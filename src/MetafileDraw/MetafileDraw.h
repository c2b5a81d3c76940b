// Draws one Windows metafile (WMF, placeable or not; EMF, EMF+ dual files by their EMF records)
// into RGBA pixels laid over white, rows top-down: box 0 at its own size (its frame at 96 dpi),
// else fitted into box x box with its aspect ratio; no side over maxSide. Returns
// kMetafileExitDrawn with the picture, else kMetafileExitUndrawable (not a metafile it can
// draw, or damaged; an EMF of EMF+ records only, which the converter does not draw).
//
// The libraries behind it are not trusted with found files: the program only calls this inside
// the drawer process (unearth-metafile), never in its own.
#pragma once

#include <cstdint>
#include <vector>

int DrawMetafile(std::vector<uint8_t>& bytes, uint32_t box, uint32_t maxSide, uint32_t& width, uint32_t& height,
                 std::vector<uint8_t>& rgba);
