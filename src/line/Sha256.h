// SHA-256 digests in lower-case hexadecimal: one implementation per platform (Sha256_posix.cpp:
// OpenSSL's libcrypto; Sha256_win32.cpp: Windows' BCrypt), no hash of our own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The SHA-256 of the file at path. Throws std::system_error when it cannot be read.
std::string Sha256OfFile(const std::filesystem::path& path);

// The SHA-256 of text's bytes. Throws std::system_error when the system's digest fails.
std::string Sha256OfText(std::string_view text);
