// SHA-256 through OpenSSL's libcrypto, which every system we build on for POSIX has.
#include "FlashRecord.h"

#include "Events.h"

#include <openssl/evp.h>

#include <fstream>
#include <system_error>
#include <vector>

namespace {

struct TDigestContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

} // namespace

std::string Sha256OfFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::system_error(std::make_error_code(std::errc::io_error), path.string());
    const std::unique_ptr<EVP_MD_CTX, TDigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "SHA-256");
    std::vector<char> chunk(1 << 16);
    while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) ||
           file.gcount() > 0) {
        if (EVP_DigestUpdate(context.get(), chunk.data(),
                             static_cast<std::size_t>(file.gcount())) != 1)
            throw std::system_error(std::make_error_code(std::errc::io_error), "SHA-256");
    }
    if (file.bad())
        throw std::system_error(std::make_error_code(std::errc::io_error), path.string());
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        throw std::system_error(std::make_error_code(std::errc::io_error), "SHA-256");
    digest.resize(length);
    std::string text = HexText(digest);
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
