// SHA-256 digests in lower-case hexadecimal, of a file or of a text (Sha256.cpp), over the
// platform's digest (TSha256Digest: Sha256_posix.cpp, OpenSSL's libcrypto; Sha256_win32.cpp,
// Windows' BCrypt), no hash of our own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

// The SHA-256 of the file at path. Throws std::system_error when it cannot be read.
std::string Sha256OfFile(const std::filesystem::path& path);

// The SHA-256 of text's bytes. Throws std::system_error when the system's digest fails.
std::string Sha256OfText(std::string_view text);

// The platform's SHA-256 of the bytes added to it. Every call throws std::system_error when the
// system's digest fails.
class TSha256Digest {
public:
    TSha256Digest();
    ~TSha256Digest();
    TSha256Digest(const TSha256Digest&) = delete;
    TSha256Digest& operator=(const TSha256Digest&) = delete;

    void Add(const char* data, std::size_t size);
    // The digest of what was added; once.
    std::array<std::uint8_t, 32> Finish();

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
