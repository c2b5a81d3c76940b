// Installs the file-end checkers of every carved format (SetCarveChecker) and the preview-text
// readers of the document formats (SetPreviewTextReader). Each format family adds its own
// registration call to RegisterFileCheckers; the deep scan and the probe call it before scanning.
#pragma once

void RegisterFileCheckers();
