// SHA-256 digests of files and texts through the platform's digest (OpenSSL's, or Windows' own),
// against known digests.
#include "NamedRow.h"
#include "TestFolder.h"

#include "line/Sha256.h"

#include <gtest/gtest.h>

#include <system_error>

namespace {

using kivo_test::PrintTo;

struct TShaCase {
    const char* Name;
    std::string Content;
    const char* Sha256;
};

class Sha256Test : public testing::TestWithParam<TShaCase> {};

TEST_P(Sha256Test, FileGivesTheKnownDigest) {
    TTestFolder dir;
    const TShaCase& c = GetParam();
    EXPECT_EQ(Sha256OfFile(dir.Write("image.kbf", c.Content)), c.Sha256);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256Test,
    testing::Values(
        TShaCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        TShaCase{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Over one read chunk (64 KiB), so that the digest spans several updates.
        TShaCase{"MillionA", std::string(1000000, 'a'),
                 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    kivo_test::RowName());

TEST(Sha256Test, MissingFileIsAnError) {
    EXPECT_THROW(Sha256OfFile("/nonexistent/image.kbf"), std::system_error);
}

TEST(Sha256OfTextTest, GivesTheKnownDigests) {
    EXPECT_EQ(Sha256OfText(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256OfText("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
