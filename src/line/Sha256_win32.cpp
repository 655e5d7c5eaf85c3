// SHA-256 through Windows' own cryptography (CNG's BCrypt), which every Windows has.
#include "Sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <system_error>

namespace {

// The NTSTATUS itself becomes the exception's code.
[[noreturn]] void Fail(NTSTATUS status) {
    throw std::system_error(static_cast<int>(status), std::system_category(), "SHA-256");
}

} // namespace

struct TSha256Digest::TImpl {
    BCRYPT_ALG_HANDLE Algorithm = nullptr;
    BCRYPT_HASH_HANDLE Hash = nullptr;

    // A constructor that throws gets no destructor call, so each failure must release by hand what
    // was opened before it: nothing for the provider, the provider for the hash.
    TImpl() {
        // An NTSTATUS below 0 is a failure; 0 and above count as success here and in the calls
        // below.
        if (const NTSTATUS s =
                BCryptOpenAlgorithmProvider(&Algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
            s < 0)
            Fail(s);
        // With no buffer given for the hash object, BCrypt allocates it and BCryptDestroyHash
        // frees it.
        if (const NTSTATUS s = BCryptCreateHash(Algorithm, &Hash, nullptr, 0, nullptr, 0, 0);
            s < 0) {
            BCryptCloseAlgorithmProvider(Algorithm, 0);
            Fail(s);
        }
    }
    ~TImpl() {
        // The hash goes before the provider it was created from.
        BCryptDestroyHash(Hash);
        BCryptCloseAlgorithmProvider(Algorithm, 0);
    }
    // A copy would release the same two handles a second time.
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;
};

TSha256Digest::TSha256Digest() : FImpl(std::make_unique<TImpl>()) {
}

TSha256Digest::~TSha256Digest() = default;

void TSha256Digest::Add(const char* data, std::size_t size) {
    // BCryptHashData takes a pointer to non-const but only reads the bytes, hence the const_cast.
    if (const NTSTATUS s =
            BCryptHashData(FImpl->Hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)),
                           static_cast<ULONG>(size), 0);
        s < 0)
        Fail(s);
}

std::array<std::uint8_t, 32> TSha256Digest::Finish() {
    std::array<std::uint8_t, 32> digest{};
    if (const NTSTATUS s = BCryptFinishHash(FImpl->Hash, digest.data(), 32, 0); s < 0)
        Fail(s);
    return digest;
}
