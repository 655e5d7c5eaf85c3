#include "Output.h"

#include "link/Link.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace {

// Device's row; a device beyond the rows made so far gets one (ports found while running).
std::optional<std::string>& RowOf(std::vector<std::optional<std::string>>& rows, int device) {
    const auto index = static_cast<std::size_t>(device);
    if (index >= rows.size())
        rows.resize(index + 1);
    return rows[index];
}

constexpr std::size_t BarWidth = 20;         // the bar where the terminal is wide enough
constexpr std::size_t MinBarWidth = 5;       // a narrower bar tells too little to be worth its room
constexpr double MinRateSeconds = 0.2;       // a rate measured over less jumps about too much
constexpr const char* CursorUp = "\x1b[";    // followed by a count and 'A'
constexpr const char* EraseBelow = "\x1b[J"; // from the cursor to the end of the screen

std::string Duration(double seconds) {
    const auto total = static_cast<long long>(std::llround(seconds));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

constexpr double KiB = 1024;
constexpr double MiB = 1024 * KiB;

std::string Rate(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond < KiB)
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    else if (bytesPerSecond < MiB)
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / KiB);
    else
        std::snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / MiB);
    return text;
}

// "13.4/32.0 KiB": both counts in the unit that suits the whole, so that the line stays short
// enough for the time left on an 80-column terminal; a small image in bytes.
std::string Amounts(std::uint64_t bytesSent, std::uint64_t fileSize) {
    const double size = static_cast<double>(fileSize);
    if (size < KiB)
        return std::to_string(bytesSent) + "/" + std::to_string(fileSize) + " bytes";
    const double unit = size < MiB ? KiB : MiB;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f/%.1f %s", static_cast<double>(bytesSent) / unit,
                  size / unit, size < MiB ? "KiB" : "MiB");
    return text;
}

bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u;
}

// The first columns of text, never cutting a character in two.
std::string FitColumns(const std::string& text, std::size_t columns) {
    std::size_t taken = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsContinuationByte(text[i]))
            continue;
        if (taken == columns)
            return text.substr(0, i);
        ++taken;
    }
    return text;
}

// Columns a row may take on a terminal of columns: the last is left free, as a row that fills it
// would wrap on some terminals.
std::size_t RowWidthOf(int columns) {
    return columns > 1 ? static_cast<std::size_t>(columns - 1) : 1;
}

// line as it is written to a stream on a terminal of columns (wrapped to them) or on none (0).
std::string ForStream(const std::string& line, const TColumns& columns) {
    const int width = columns ? columns() : 0;
    if (width <= 0)
        return line + "\n";
    std::string text;
    for (const std::string& row : WrapColumns(line, RowWidthOf(width)))
        text += row + "\n";
    return text;
}

// " [####------]": bytesSent of fileSize in width marks.
std::string Bar(std::uint64_t bytesSent, std::uint64_t fileSize, std::size_t width) {
    const auto filled =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytesSent * width / fileSize, width));
    std::string bar = " [";
    bar.append(filled, '#').append(width - filled, '-') += ']';
    return bar;
}

} // namespace

std::size_t TextColumns(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuationByte(c); }));
}

std::vector<std::string> WrapColumns(const std::string& text, std::size_t width) {
    constexpr std::string_view Indent = "  ";
    std::vector<std::string> rows;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        bool first = true;
        while (width > Indent.size() &&
               TextColumns(line) > (first ? width : width - Indent.size())) {
            const std::size_t room = first ? width : width - Indent.size();
            const std::string head = FitColumns(line, room + 1); // a blank may end the row
            std::size_t cut = head.find_last_of(' ');
            std::size_t next = cut == std::string::npos ? std::string::npos : cut + 1;
            if (cut == std::string::npos || cut == 0) {
                cut = FitColumns(line, room).size();
                next = cut;
            }
            rows.emplace_back(first ? 0 : Indent.size(), ' ').append(line, 0, cut);
            line.erase(0, next);
            first = false;
        }
        rows.emplace_back(first ? 0 : Indent.size(), ' ').append(line);
        if (end == std::string::npos)
            return rows;
        start = end + 1;
    }
}

TPlainOutput::TPlainOutput(std::ostream& out, std::ostream& err, int devices, TColumns errColumns)
    : FOut(out), FErr(err), FErrColumns(std::move(errColumns)),
      FLast(static_cast<std::size_t>(devices)) {
}

void TPlainOutput::Append(int device, const std::string& line) {
    std::lock_guard lock(FMutex);
    FOut << line << '\n' << std::flush;
    RowOf(FLast, device) = line;
}

void TPlainOutput::ReplaceLast(int device, const std::string& line) {
    std::lock_guard lock(FMutex);
    auto& last = RowOf(FLast, device);
    if (last == line)
        return;
    FOut << line << '\n' << std::flush;
    last = line;
}

void TPlainOutput::Settle(int device) {
    std::lock_guard lock(FMutex);
    RowOf(FLast, device).reset();
}

void TPlainOutput::Print(const std::string& line) {
    std::lock_guard lock(FMutex);
    FOut << line << '\n' << std::flush;
}

void TPlainOutput::Message(const std::string& line) {
    std::lock_guard lock(FMutex);
    FOut << std::flush;
    FErr << ForStream(line, FErrColumns) << std::flush;
}

TTerminalOutput::TTerminalOutput(std::ostream& out, std::ostream& err, int devices,
                                 TColumns columns, TColumns errColumns)
    : FOut(out), FErr(err), FColumns(std::move(columns)), FErrColumns(std::move(errColumns)),
      FLive(static_cast<std::size_t>(devices)) {
}

void TTerminalOutput::Append(int device, const std::string& line) {
    std::lock_guard lock(FMutex);
    auto& live = RowOf(FLive, device);
    std::vector<std::string> done;
    if (live)
        done.push_back(*live);
    live = line;
    Redraw(done);
}

void TTerminalOutput::ReplaceLast(int device, const std::string& line) {
    std::lock_guard lock(FMutex);
    RowOf(FLive, device) = line;
    Redraw({});
}

void TTerminalOutput::Settle(int device) {
    std::lock_guard lock(FMutex);
    auto& live = RowOf(FLive, device);
    if (!live)
        return;
    const std::vector<std::string> done{*live};
    live.reset();
    Redraw(done);
}

void TTerminalOutput::Remove(int device) {
    std::lock_guard lock(FMutex);
    RowOf(FLive, device).reset();
    Redraw({});
}

void TTerminalOutput::Print(const std::string& line) {
    std::lock_guard lock(FMutex);
    Redraw({line});
}

void TTerminalOutput::Message(const std::string& line) {
    std::lock_guard lock(FMutex);
    // Standard error is most likely the same terminal: the rows go, the message comes where
    // they were, and they come back below it.
    FOut << EraseRows() << std::flush;
    FRowsDrawn.clear();
    FErr << ForStream(line, FErrColumns) << std::flush;
    Redraw({});
}

std::size_t TTerminalOutput::RowWidth() const {
    return RowWidthOf(FColumns ? FColumns() : 80);
}

std::string TTerminalOutput::EraseRows() const {
    if (FRowsDrawn.empty())
        return {};
    // A terminal made narrower since the rows were drawn has rewrapped the ones that no longer
    // fit (as most terminals and tmux do): each takes as many screen rows as it now needs.
    const std::size_t columns = RowWidth() + 1;
    std::size_t screenRows = 0;
    for (const std::size_t drawn : FRowsDrawn)
        screenRows += drawn == 0 ? 1 : (drawn + columns - 1) / columns;
    // The cursor stands at the end of the last row.
    std::string text = "\r";
    if (screenRows > 1)
        text += CursorUp + std::to_string(screenRows - 1) + "A";
    return text + EraseBelow;
}

void TTerminalOutput::Redraw(const std::vector<std::string>& done) {
    std::string text = EraseRows();
    const std::size_t fit = RowWidth();
    for (const std::string& line : done)
        for (const std::string& row : WrapColumns(line, fit))
            text += row + "\n";
    FRowsDrawn.clear();
    for (const auto& live : FLive) {
        if (!live)
            continue;
        if (!FRowsDrawn.empty())
            text += "\n";
        const std::string row = FitColumns(*live, fit);
        text += row;
        FRowsDrawn.push_back(TextColumns(row));
    }
    FOut << text << std::flush;
}

std::string FormatProgress(const std::string& line, std::uint64_t bytesSent, std::uint64_t fileSize,
                           double elapsedSeconds, std::size_t width) {
    if (fileSize == 0)
        return line;
    std::string rate = "--- B/s", time = "--:-- left";
    const std::uint64_t toSend = BlocksOf(fileSize) * Protocol::BlockSize;
    const bool done = bytesSent >= toSend;
    if (done)
        time = "done in " + Duration(elapsedSeconds); // even when too quick for a rate
    if (elapsedSeconds >= MinRateSeconds && bytesSent > 0) {
        const double bytesPerSecond = static_cast<double>(bytesSent) / elapsedSeconds;
        rate = Rate(bytesPerSecond);
        if (!done)
            time = Duration(static_cast<double>(toSend - bytesSent) / bytesPerSecond) + " left";
    }
    // The whole line, then with its least useful parts left out, one by one.
    const std::string bar = line + Bar(bytesSent, fileSize, BarWidth);
    const std::string bytes = bar + " " + Amounts(bytesSent, fileSize);
    const std::string withRate = bytes + ", " + rate;
    for (const std::string& text : {withRate + ", " + time, withRate, bytes, bar})
        if (TextColumns(text) <= width)
            return text;
    const std::size_t frame = TextColumns(line) + 3; // " [" and "]"
    if (width >= frame + MinBarWidth)
        return line + Bar(bytesSent, fileSize, width - frame);
    if (TextColumns(line) <= width)
        return line;
    return std::to_string(ProgressPercent(bytesSent, fileSize)) + "%";
}
