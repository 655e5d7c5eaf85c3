#include "Records.h"

#include <algorithm>
#include <fstream>

void TMemoryRecords::Line(const std::string& line) noexcept {
    try {
        std::lock_guard lock(FMutex);
        FLines.push_back(line);
        if (FLines.size() > FMaxLines) {
            FLines.pop_front();
            ++FFirst;
        }
    } catch (const std::exception&) {
        // Out of memory: the page misses the line; the session goes on.
    }
}

TRecordPage TMemoryRecords::After(std::uint64_t after, std::size_t limit, std::size_t maxBytes) {
    TRecordPage page;
    std::lock_guard lock(FMutex);
    page.Last = FFirst + FLines.size() - 1;
    page.First = FLines.empty() ? 0 : FFirst;
    const std::uint64_t from = std::max(after + 1, FFirst);
    page.Missed = from - (after + 1);
    std::size_t bytes = 0;
    for (std::uint64_t n = from;
         n <= page.Last && page.Lines.size() < limit && (page.Lines.empty() || bytes < maxBytes);
         ++n) {
        const std::string& line = FLines[n - FFirst];
        bytes += line.size();
        page.Lines.emplace_back(n, line);
    }
    return page;
}

void TFileRecords::Index(std::ifstream& file) {
    file.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(file.tellg());
    if (size < FEnd) {
        FStarts.clear();
        FEnd = 0;
    }
    file.seekg(static_cast<std::streamoff>(FEnd));
    std::uint64_t at = FEnd;
    char chunk[65536];
    while (at < size) {
        file.read(chunk,
                  static_cast<std::streamsize>(std::min<std::uint64_t>(sizeof chunk, size - at)));
        const auto got = static_cast<std::size_t>(file.gcount());
        if (got == 0)
            break;
        for (std::size_t i = 0; i < got; ++i)
            if (chunk[i] == '\n') {
                FStarts.push_back(FEnd);
                FEnd = at + i + 1;
            }
        at += got;
    }
    file.clear();
}

TRecordPage TFileRecords::After(std::uint64_t after, std::size_t limit, std::size_t maxBytes) {
    TRecordPage page;
    std::lock_guard lock(FMutex);
    std::ifstream file(FPath, std::ios::binary);
    if (!file)
        return page; // not there yet: no line written
    Index(file);
    page.Last = FStarts.size();
    page.First = page.Last > 0 ? 1 : 0;
    std::size_t bytes = 0;
    for (std::uint64_t n = after + 1;
         n <= page.Last && page.Lines.size() < limit && (page.Lines.empty() || bytes < maxBytes);
         ++n) {
        const std::uint64_t start = FStarts[n - 1];
        const std::uint64_t end = n < page.Last ? FStarts[n] : FEnd;
        const std::uint64_t length = end - start - 1; // without its end
        std::string line;
        if (length <= MaxLineBytes) {
            line.resize(static_cast<std::size_t>(length));
            file.seekg(static_cast<std::streamoff>(start));
            file.read(line.data(), static_cast<std::streamsize>(length));
            if (!file)
                break;
        }
        bytes += line.size();
        page.Lines.emplace_back(n, std::move(line));
    }
    return page;
}
