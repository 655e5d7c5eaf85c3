// wait-for-processes: runs a command line and waits until its program and every process that
// started have ended; exits with the program's own exit status. For programs that hand their
// work to a process of their own and end at once, as an NSIS uninstaller does (it copies itself
// to the temporary folder and runs from there, so that it can delete itself).
// Usage: wait-for-processes "COMMAND LINE"   (one argument, passed on as it stands: an NSIS
// program takes /D=C:\some folder unquoted)
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "wait-for-processes: %s failed (%lu)\n", what, ::GetLastError());
    return 125;
}

} // namespace

int main() {
    int count = 0;
    LPWSTR* arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr || count != 2) {
        std::fprintf(stderr, "usage: wait-for-processes \"COMMAND LINE\"\n");
        return 2;
    }
    std::wstring command = arguments[1];
    ::LocalFree(arguments);
    // Wine starts the process that serves the desktop for the first program that uses it, and
    // it stays: started for this program, it is not one of the command's.
    ::GetDesktopWindow();
    // Every process started from the command belongs to the job; the job's port says when the
    // last of them has ended.
    const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    const HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (job == nullptr || port == nullptr)
        return Fail("CreateJobObject");
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
    association.CompletionKey = job;
    association.CompletionPort = port;
    if (!::SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &association,
                                   sizeof(association)))
        return Fail("SetInformationJobObject");

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                          nullptr, nullptr, &startup, &process))
        return Fail("CreateProcess");
    if (!::AssignProcessToJobObject(job, process.hProcess)) {
        ::TerminateProcess(process.hProcess, 125);
        return Fail("AssignProcessToJobObject");
    }
    ::ResumeThread(process.hThread);

    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    while (::GetQueuedCompletionStatus(port, &message, &key, &overlapped, INFINITE))
        if (key == reinterpret_cast<ULONG_PTR>(job) &&
            message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO)
            break;
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
