// The start-up of the engine that every program runs once, before its first scan, preview or
// recovery: the file-end checkers and document readers of the carving code, and every engine
// seam (Base/Seams.h) with the part that serves it. It lives in the top folder of the engine, the
// one that may name every other.
#pragma once

// Also raises the process's limit of open descriptors as far as it may go (RaiseDescriptorLimit).
// Idempotent; call it from the program's start-up, not from a static initialiser.
void InstallEngineSeams();
