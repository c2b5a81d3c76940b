// Installs the file-end checkers of every carved format (SetCarveChecker) and the preview-text
// readers of the document formats (SetPreviewTextReader), and the structure checkers of the
// rebuilds (RegisterRebuildCheckers). Each format family adds its own registration call to
// RegisterFileCheckers; the engine's start-up and every deep scan call it.
#pragma once

void RegisterFileCheckers();
