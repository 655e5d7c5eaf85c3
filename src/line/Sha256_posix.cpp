// SHA-256 through OpenSSL's libcrypto, which every system we build on for POSIX has.
#include "Sha256.h"

#include "Events.h"

#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace {

// Turns the bytes of a file or a text into 64 hexadecimal digits. Each call builds its own
// TSha256, feeds it through Add and takes the result from Finish, which ends the digest, so an
// object serves one digest only. A failed step throws std::system_error.
[[noreturn]] void Fail() {
    throw std::system_error(std::make_error_code(std::errc::io_error), "SHA-256");
}

class TSha256 {
public:
    TSha256() : FContext(EVP_MD_CTX_new()) {
        // A null context is caught before the initialisation can use it. If the initialisation
        // fails, FContext is already built and frees the context as the exception leaves.
        if (!FContext || EVP_DigestInit_ex(FContext.get(), EVP_sha256(), nullptr) != 1)
            throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "SHA-256");
    }

    void Add(const char* data, std::size_t size) {
        if (EVP_DigestUpdate(FContext.get(), data, size) != 1)
            Fail();
    }
    // The digest in lower-case hexadecimal.
    std::string Finish() {
        std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
        unsigned length = 0;
        if (EVP_DigestFinal_ex(FContext.get(), digest.data(), &length) != 1)
            Fail();
        // The buffer has room for the longest digest: uncut, its spare zeros would follow the 32
        // bytes in the text.
        digest.resize(length);
        std::string text = HexText(digest);
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

private:
    struct TFree {
        void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
    };
    const std::unique_ptr<EVP_MD_CTX, TFree> FContext;
};

} // namespace

std::string Sha256OfFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::system_error(std::make_error_code(std::errc::io_error), path.string());
    TSha256 sha;
    std::vector<char> chunk(1 << 16);
    // The last, short read fails yet has bytes to add: 70000 bytes come as 65536, then 4464, then
    // 0, which ends the loop.
    while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || file.gcount() > 0)
        sha.Add(chunk.data(), static_cast<std::size_t>(file.gcount()));
    if (file.bad())
        throw std::system_error(std::make_error_code(std::errc::io_error), path.string());
    return sha.Finish();
}

std::string Sha256OfText(std::string_view text) {
    TSha256 sha;
    sha.Add(text.data(), text.size());
    return sha.Finish();
}
