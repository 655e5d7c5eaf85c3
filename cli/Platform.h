// What kivo-flash needs from the operating system, one implementation per platform
// (Platform_posix.cpp, ...), chosen by the build.
#pragma once

#include "link/ComPort.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The command line in UTF-8, the program's name first. On POSIX, argv as it is (file names are
// bytes there); Windows reads its wide command line instead, since argv there is in the ANSI
// code page, which cannot hold every file name.
std::vector<std::string> Utf8CommandLine(int argc, char** argv);

// While it lives, a console shows the UTF-8 the program writes (file names), and gets its own
// code page back afterwards; nothing where terminals take UTF-8 anyway.
class TUtf8Console {
public:
    TUtf8Console();
    ~TUtf8Console();
    TUtf8Console(const TUtf8Console&) = delete;
    TUtf8Console& operator=(const TUtf8Console&) = delete;

private:
    unsigned FSavedCodePage = 0; // 0: nothing to give back
};

// Whether standard output is a terminal that takes cursor movements (a live progress bar)
// rather than a file or a pipe.
bool StdoutIsTerminal();

enum class TStdStream { Output, Error };
// Columns of the terminal that stream is on, 80 when they cannot be told; 0 when it is on none
// (a file, a pipe): its text is then not wrapped.
int TerminalColumns(TStdStream stream);

// This machine's name, for the flash record; "" when it cannot be told.
std::string HostName();

// Calls onStop, on a thread of its own, when the user interrupts the program (Ctrl-C) or the
// system asks it to end; the request after the last of heardRequests ends the program at once
// with exit status 130 (a station takes two: stop listening, then abort the uploads).
// Construct it before any other thread starts: the threads started later leave the requests to
// it. It also keeps a closed output pipe from killing the program in the middle of an upload.
class TStopSignals {
public:
    explicit TStopSignals(std::function<void()> onStop, int heardRequests = 1);
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
