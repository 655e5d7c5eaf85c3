// SHA-256 through Windows' own cryptography (CNG's BCrypt), which every Windows has.
#include "Sha256.h"

#include "Events.h"

#include <windows.h>

#include <bcrypt.h>

#include <cctype>
#include <fstream>
#include <system_error>
#include <vector>

namespace {

// Computes the digests through CNG: TSha256 holds an algorithm provider and a hash made from it,
// Add feeds the hash, and Finish ends it and writes its text, so each digest takes a new object. A
// negative NTSTATUS is a failure, thrown with the status as the error's code.
[[noreturn]] void Fail(NTSTATUS status) {
    throw std::system_error(static_cast<int>(status), std::system_category(), "SHA-256");
}

class TSha256 {
public:
    TSha256() {
        if (const NTSTATUS s =
                BCryptOpenAlgorithmProvider(&FAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
            s < 0)
            Fail(s);
        if (const NTSTATUS s = BCryptCreateHash(FAlgorithm, &FHash, nullptr, 0, nullptr, 0, 0);
            s < 0) {
            // The destructor does not run when the constructor throws, so the provider opened
            // above is closed here.
            BCryptCloseAlgorithmProvider(FAlgorithm, 0);
            Fail(s);
        }
    }
    ~TSha256() {
        // The hash goes before the provider it was made from.
        BCryptDestroyHash(FHash);
        BCryptCloseAlgorithmProvider(FAlgorithm, 0);
    }
    // A copy would hold the same two handles, and they would be released twice.
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;

    void Add(const char* data, std::size_t size) {
        if (const NTSTATUS s =
                BCryptHashData(FHash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)),
                               static_cast<ULONG>(size), 0);
            s < 0)
            Fail(s);
    }
    // The digest in lower-case hexadecimal.
    std::string Finish() {
        // BCryptFinishHash wants a buffer of exactly the digest's length, 32 bytes for SHA-256.
        std::vector<std::uint8_t> digest(32);
        if (const NTSTATUS s = BCryptFinishHash(FHash, digest.data(), 32, 0); s < 0)
            Fail(s);
        std::string text = HexText(digest);
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

private:
    BCRYPT_ALG_HANDLE FAlgorithm = nullptr;
    BCRYPT_HASH_HANDLE FHash = nullptr;
};

} // namespace

std::string Sha256OfFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::system_error(std::make_error_code(std::errc::io_error), path.string());
    TSha256 sha;
    std::vector<char> chunk(1 << 16);
    // A file of exactly 65536 bytes takes one full read and a second that gets 0; an empty file
    // adds nothing and gets the digest of no bytes.
    while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || file.gcount() > 0)
        sha.Add(chunk.data(), static_cast<std::size_t>(file.gcount()));
    // Without this, a read error midway would pass for the file's end.
    if (file.bad())
        throw std::system_error(std::make_error_code(std::errc::io_error), path.string());
    return sha.Finish();
}

std::string Sha256OfText(std::string_view text) {
    TSha256 sha;
    sha.Add(text.data(), text.size());
    return sha.Finish();
}
