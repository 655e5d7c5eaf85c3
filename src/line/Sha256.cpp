/*
 * Runs a file's or a text's bytes through one TSha256Digest and gives the digest as lower-case
 * hexadecimal; a file passes in chunks of 64 KiB, so it is never held whole in memory.
 */
#include "Sha256.h"

#include "text/Text.h"

#include <fstream>
#include <system_error>
#include <vector>

std::string Sha256OfFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::system_error(std::make_error_code(std::errc::io_error), path.string());
    TSha256Digest sha;
    std::vector<char> chunk(1 << 16);
    // The last, short read fails the stream but leaves its bytes in gcount(): 100000 bytes come as
    // 65536, then 34464. An empty file adds nothing.
    while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || file.gcount() > 0)
        sha.Add(chunk.data(), static_cast<std::size_t>(file.gcount()));
    // The loop ends at the file's end and at a read error alike; only bad() tells the error.
    if (file.bad())
        throw std::system_error(std::make_error_code(std::errc::io_error), path.string());
    return HexText(sha.Finish(), THexCase::Lower);
}

std::string Sha256OfText(std::string_view text) {
    TSha256Digest sha;
    sha.Add(text.data(), text.size());
    return HexText(sha.Finish(), THexCase::Lower);
}
