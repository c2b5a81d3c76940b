// Installs every carved format (its signature rows in the deep scan's matcher, its file-end
// checker and its preview-text and document readers: FormatRegistrations.h), the matcher's own
// rows and the structure checkers of the rebuilds (RegisterRebuildCheckers). The engine's start-up
// and every deep scan call it; calling it again changes nothing.
#pragma once

void RegisterFileCheckers();
