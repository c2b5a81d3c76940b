// The rows of the file-system openers table (DiskAccess/FileSystemOpener.h) that the parsers
// serve: NTFS, FAT (FAT12 and FAT16 as FAT16, and FAT32) and exFAT, in the order they are tried.
#pragma once

#include "DiskAccess/FileSystemOpener.h"

// Installs the parsers' rows; part of the engine's start-up (InstallEngineSeams).
void InstallFileSystemOpeners();
