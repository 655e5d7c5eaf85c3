// kivo-flash on Windows: the wide command line, the console's modes and size, its Ctrl-C
// handler, and port errors in the serial layer's own words.
#include "Platform.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>
#include <utility>
#include <windows.h>

#include <shellapi.h> // needs windows.h first

namespace {

constexpr int InterruptedStatus = 130;

// The console calls its handlers on a thread that it makes for each event (Wine makes one for
// each SIGINT). That thread only counts the request and wakes a thread of the program's own,
// which stops the run: the program's threads and locks are no business of a thread they did not
// make. (Under Wine, a console thread that had run the stop itself and ended as the station's
// threads ended could hang their ends, and every Ctrl-C after it.) One TStopSignals is in force
// at a time.
std::atomic<int> StopRequests{0};
std::atomic<int> HeardRequests{1};
std::atomic<HANDLE> StopRequested{nullptr}; // a semaphore: one count a request

BOOL WINAPI ConsoleHandler(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        break;
    default:
        return FALSE;
    }
    // The last request ends the program here, whatever the program's own thread is doing.
    if (++StopRequests > HeardRequests)
        std::_Exit(InterruptedStatus);
    if (const HANDLE requested = StopRequested)
        ReleaseSemaphore(requested, 1, nullptr);
    return TRUE;
}

std::string Utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.pop_back(); // the terminating null
    return result;
}

} // namespace

std::vector<std::string> Utf8CommandLine(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return {argv, argv + argc};
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(Utf8(wide[i]));
    LocalFree(wide);
    return arguments;
}

TUtf8Console::TUtf8Console() {
    const UINT current = GetConsoleOutputCP(); // 0 without a console
    if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        FSavedCodePage = current;
}

TUtf8Console::~TUtf8Console() {
    if (FSavedCodePage != 0)
        SetConsoleOutputCP(FSavedCodePage);
}

bool StdoutIsTerminal() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode))
        return false;
    // Cursor movements need the console's terminal sequences (Windows 10 on); without them the
    // plain form is the one that reads well.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

int TerminalColumns(TStdStream stream) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    const DWORD handle = stream == TStdStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(handle), &info))
        return 0; // a file or a pipe
    return info.srWindow.Right - info.srWindow.Left + 1;
}

std::string HostName() {
    wchar_t name[256] = {};
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size))
        return {};
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), text.data(), bytes, nullptr,
                        nullptr);
    return text;
}

struct TStopSignals::TImpl {
    HANDLE Requested = nullptr;
    std::atomic<bool> Ending{false};
    std::thread Waiter;
};

TStopSignals::TStopSignals(std::function<void()> onStop, int heardRequests)
    : FImpl(std::make_unique<TImpl>()) {
    HeardRequests = heardRequests;
    FImpl->Requested = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
    if (FImpl->Requested == nullptr)
        return; // without it, Ctrl-C ends the program as the console's default does
    FImpl->Waiter = std::thread([impl = FImpl.get(), onStop = std::move(onStop)] {
        while (WaitForSingleObject(impl->Requested, INFINITE) == WAIT_OBJECT_0 && !impl->Ending)
            onStop();
    });
    StopRequested = FImpl->Requested;
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

TStopSignals::~TStopSignals() {
    if (FImpl->Requested == nullptr)
        return;
    SetConsoleCtrlHandler(ConsoleHandler, FALSE);
    StopRequested = nullptr;
    FImpl->Ending = true;
    ReleaseSemaphore(FImpl->Requested, 1, nullptr);
    FImpl->Waiter.join();
    CloseHandle(FImpl->Requested);
}
