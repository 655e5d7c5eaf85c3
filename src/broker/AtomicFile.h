// A small file replaced whole, never seen half-written: written beside itself, taken to the
// disk, then renamed over the old one (AtomicFile_posix.cpp, AtomicFile_win32.cpp).
#pragma once

#include <filesystem>
#include <string>

// Replaces the file at path by text. Throws std::system_error; the old file stays then.
void ReplaceFileAtomically(const std::filesystem::path& path, const std::string& text);
