// SHA-256 through OpenSSL's libcrypto, which every system we build on for POSIX has.
#include "Sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <system_error>

namespace {

[[noreturn]] void Fail() {
    throw std::system_error(std::make_error_code(std::errc::io_error), "SHA-256");
}

// Lets the unique_ptr release the context with OpenSSL's own function, as delete would be wrong
// for it.
struct TFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

} // namespace

struct TSha256Digest::TImpl {
    const std::unique_ptr<EVP_MD_CTX, TFree> Context{EVP_MD_CTX_new()};
};

TSha256Digest::TSha256Digest() : FImpl(std::make_unique<TImpl>()) {
    // The context is tested first, so a failed allocation never reaches the init call. When this
    // throws, FImpl is complete already and frees the context.
    if (!FImpl->Context || EVP_DigestInit_ex(FImpl->Context.get(), EVP_sha256(), nullptr) != 1)
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "SHA-256");
}

// Defaulted here, where TImpl is a complete type, which unique_ptr needs to delete it.
TSha256Digest::~TSha256Digest() = default;

void TSha256Digest::Add(const char* data, std::size_t size) {
    if (EVP_DigestUpdate(FImpl->Context.get(), data, size) != 1)
        Fail();
}

std::array<std::uint8_t, 32> TSha256Digest::Finish() {
    // OpenSSL is given room for its longest digest; the length is then checked to be 32 before
    // that many bytes are copied out.
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    if (EVP_DigestFinal_ex(FImpl->Context.get(), digest.data(), &length) != 1 || length != 32)
        Fail();
    std::array<std::uint8_t, 32> sha{};
    std::copy_n(digest.begin(), sha.size(), sha.begin());
    return sha;
}
