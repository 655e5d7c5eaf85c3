// Where kivo-flash writes: the devices' logs to standard output, messages to standard error.
// Several upload threads share one output, so every call is thread-safe and writes whole lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Columns of the terminal that a stream is on, asked at every write so that a resized terminal is
// followed; 0, or no function, for a stream on none (a file, a pipe), whose text is not wrapped.
using TColumns = std::function<int()>;

class TOutput {
public:
    virtual ~TOutput() = default;

    // Whether lines are redrawn in place (a terminal) rather than only ever added (a file).
    virtual bool IsTerminal() const = 0;
    // Columns a replaceable line may take without wrapping, as the terminal is now; 0 for no
    // limit (a file).
    virtual std::size_t RowWidth() const = 0;
    // Adds a line to the log of device (from 0; a device beyond those the output was made for
    // gets a row of its own).
    virtual void Append(int device, const std::string& line) = 0;
    // Replaces the last line of device's log; with no last line, adds it.
    virtual void ReplaceLast(int device, const std::string& line) = 0;
    // Ends the lines of device's log that can still be replaced: what was shown stays, and the
    // next ReplaceLast adds a line.
    virtual void Settle(int device) = 0;
    // Takes device's replaceable last line away, where it can be: a status row that has had its
    // day. A file keeps what was written.
    virtual void Remove(int device) = 0;
    // A line on standard output outside every log (the summary).
    virtual void Print(const std::string& line) = 0;
    // A line on standard error (errors, warnings, hints).
    virtual void Message(const std::string& line) = 0;
};

// For a file or a pipe: every line once, in the order it came. A replaced line is written as a
// new line only when its text changed, so that a progress line shows each percentage once.
class TPlainOutput final : public TOutput {
public:
    // errColumns: those of standard error's terminal, to which messages are wrapped.
    TPlainOutput(std::ostream& out, std::ostream& err, int devices, TColumns errColumns = {});

    bool IsTerminal() const override { return false; }
    std::size_t RowWidth() const override { return 0; }
    void Append(int device, const std::string& line) override;
    void ReplaceLast(int device, const std::string& line) override;
    void Settle(int device) override;
    void Remove(int device) override { Settle(device); }
    void Print(const std::string& line) override;
    void Message(const std::string& line) override;

private:
    std::mutex FMutex;
    std::ostream& FOut;
    std::ostream& FErr;
    TColumns FErrColumns;
    std::vector<std::optional<std::string>> FLast; // each device's last line, while replaceable
};

// For a terminal: each device's last line stays at the bottom, one row per device, redrawn in
// place when it is replaced; lines that can no longer change scroll up above them, wrapped
// between words where they are wider than the terminal, so that every line fits it.
class TTerminalOutput final : public TOutput {
public:
    // columns tells the terminal's width, asked at every redraw so that a resized terminal is
    // followed; the bottom rows are cut to fit, so that none wraps. errColumns: those of standard
    // error's terminal, to which messages are wrapped, whether it is this one or not.
    TTerminalOutput(std::ostream& out, std::ostream& err, int devices, TColumns columns,
                    TColumns errColumns = {});

    bool IsTerminal() const override { return true; }
    std::size_t RowWidth() const override;
    void Append(int device, const std::string& line) override;
    void ReplaceLast(int device, const std::string& line) override;
    void Settle(int device) override;
    void Remove(int device) override;
    void Print(const std::string& line) override;
    void Message(const std::string& line) override;

private:
    // Removes the bottom rows from the screen, writes done above them and draws them again.
    void Redraw(const std::vector<std::string>& done);
    std::string EraseRows() const;

    std::mutex FMutex;
    std::ostream& FOut;
    std::ostream& FErr;
    TColumns FColumns, FErrColumns;
    std::vector<std::optional<std::string>> FLive; // each device's replaceable last line
    std::vector<std::size_t> FRowsDrawn;           // the columns of each bottom row on screen
};

// Columns text takes on a terminal: one for each character of its UTF-8.
std::size_t TextColumns(const std::string& text);

// text cut into rows of at most width columns: each of its lines as it is where it fits, else
// broken after the last blank that lets a row fit (a word wider than a row is broken where the
// row ends), the rows after the first indented by two blanks.
std::vector<std::string> WrapColumns(const std::string& text, std::size_t width);

// A progress line with a bar for the terminal: "Completed: 42% [#####-----] 13.4/32.0 KiB,
// 5.5 KiB/s, 0:03 left" (sizes under a KiB in bytes, from a MiB on in MiB). bytesSent of fileSize
// went in elapsedSeconds; only whole 64-byte blocks of the file are sent, and the time left counts
// those. The line fits in width columns where it can: the time left goes first, then the rate, then
// the byte counts, then the bar shrinks and goes, then the words before the percentage.
std::string FormatProgress(const std::string& line, std::uint64_t bytesSent, std::uint64_t fileSize,
                           double elapsedSeconds,
                           std::size_t width = std::numeric_limits<std::size_t>::max());
