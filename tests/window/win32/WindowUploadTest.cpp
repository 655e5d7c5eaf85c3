// Whole uploads through the Win32 window under Wine: the port chosen in the port selector,
// "Send file" and the file chooser, into the simulated device on a pseudo-terminal that
// tests/wine/window-upload-test links into the prefix as a COM port (KIVO_TEST_PORT) and lists
// in the port selector through a registry key of the test's own; the image is KIVO_TEST_IMAGE,
// 64 blocks. The script checks afterwards that the device took the image whole.
#include "WindowTesting.h"

#include "Startup.h"

#include <commctrl.h>

#include <cstdlib>

namespace {

using TLines = std::vector<std::string>;

const TLines UploadLog = {"ID: 12345678",        "Boot Version: 21",       "HW Version: 03",
                          "MAP Sensor: 115 kPa", "Options: DF DD  (0x03)", "",
                          "File size: 4096",     "Completed: 100%",        "SUCCESS!",
                          "Port closed"};

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

class Win32WindowUploadTest : public testing::Test {
protected:
    void SetUp() override {
        Port = Environment("KIVO_TEST_PORT");
        const std::string image = Environment("KIVO_TEST_IMAGE");
        ASSERT_FALSE(Port.empty() || image.empty()) << "run through tests/wine/window-upload-test";
        Image.assign(image.begin(), image.end());
        Ports.Add(Port);
    }

    std::string Port;
    std::wstring Image;
    TRegistryPorts Ports{{}};
};

TEST_F(Win32WindowUploadTest, Button3ClickUploadsWithTheExactLog) {
    TShownForm form(Ports.Lister());
    TDialogAnswers answers;
    answers.Files = {Image};
    ChooseItem(form->ComComboBox1, Port);
    ChooseItem(form->ComComboBox2, "115200");

    ::SendMessageW(form->Button3, BM_CLICK, 0, 0);

    EXPECT_EQ(form->Memo1.Lines(), UploadLog);
    EXPECT_TRUE(answers.Boxes.empty());
    EXPECT_EQ(answers.FileDialogs.size(), 1u);
    EXPECT_FALSE(form->ComPort1.Connected());
    EXPECT_EQ(form->ComPort1.BitsPerSecond(), 115200);
    EXPECT_EQ(form->ComPort1.FlowControl->ControlRTS(), rtsEnable);
    EXPECT_TRUE(::IsWindowEnabled(form->Button3));
    EXPECT_FALSE(form->Uploading());
}

// Runs a function when the window it is given receives a message of its own, from the loop that
// serves it: a user's actions, started from the application's own message loop.
class TUser {
public:
    explicit TUser(std::function<void()> act) : FAct(std::move(act)) {
        FWindow = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    nullptr, nullptr);
        ::SetWindowSubclass(FWindow, Proc, 0, reinterpret_cast<DWORD_PTR>(this));
    }
    ~TUser() { ::DestroyWindow(FWindow); }
    TUser(const TUser&) = delete;
    TUser& operator=(const TUser&) = delete;
    // Asks the loop to run the user's actions; safe from a hook.
    void Start() { ::PostMessageW(FWindow, WM_APP, 0, 0); }

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                 DWORD_PTR self) {
        if (message == WM_APP) {
            reinterpret_cast<TUser*>(self)->FAct();
            return 0;
        }
        return ::DefSubclassProc(window, message, wParam, lParam);
    }

    std::function<void()> FAct;
    HWND FWindow = nullptr;
};

// The user who starts once the application's window is activated.
TUser* ActiveUser = nullptr;

// Calls a function after every message that a window has handled.
class TWatch {
public:
    TWatch(HWND window, std::function<void(UINT)> handled)
        : FWindow(window), FHandled(std::move(handled)) {
        ::SetWindowSubclass(FWindow, Proc, 1, reinterpret_cast<DWORD_PTR>(this));
    }
    ~TWatch() {
        if (::IsWindow(FWindow))
            ::RemoveWindowSubclass(FWindow, Proc, 1);
    }
    TWatch(const TWatch&) = delete;
    TWatch& operator=(const TWatch&) = delete;

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                 DWORD_PTR self) {
        auto* watch = reinterpret_cast<TWatch*>(self);
        // WM_DESTROY is heard before the window handles it, while its controls are still there.
        if (message == WM_DESTROY)
            watch->FHandled(message);
        const LRESULT result = ::DefSubclassProc(window, message, wParam, lParam);
        if (message == WM_NCDESTROY)
            ::RemoveWindowSubclass(window, Proc, 1);
        else if (message != WM_DESTROY)
            watch->FHandled(message);
        return result;
    }

    HWND FWindow;
    std::function<void(UINT)> FHandled;
};

TEST_F(Win32WindowUploadTest, CloseDuringTheUploadEndsTheProgramOnlyAfterIt) {
    TDialogAnswers answers;
    answers.Files = {Image};
    bool closeAsked = false;
    bool uploadingAtClose = false;
    bool visibleAfterClose = false;
    TLines logAtDestroy;
    std::unique_ptr<TWatch> log, window;

    // The user chooses the port, presses "Send file" and, once the progress shows, closes the
    // window as with its caption's close button.
    TUser user([&] {
        ChooseItem(Form1->ComComboBox1, Port);
        const HWND form = Form1->Handle();
        log = std::make_unique<TWatch>(Form1->Memo1.Handle(), [&, form](UINT message) {
            if (message != EM_REPLACESEL || closeAsked)
                return;
            for (const std::string& line : Form1->Memo1.Lines())
                if (line.rfind("Completed: ", 0) == 0) {
                    closeAsked = true;
                    ::PostMessageW(form, WM_SYSCOMMAND, SC_CLOSE, 0);
                }
        });
        window = std::make_unique<TWatch>(form, [&, form](UINT message) {
            if (message == WM_CLOSE && closeAsked && !visibleAfterClose) {
                uploadingAtClose = Form1->Uploading();
                visibleAfterClose = ::IsWindowVisible(form) != FALSE;
            } else if (message == WM_DESTROY) {
                logAtDestroy = Form1->Memo1.Lines();
            }
        });
        ::SendMessageW(Form1->Button3, BM_CLICK, 0, 0);
    });
    // The application's own start-up; the user starts once its window is up.
    ActiveUser = &user;
    const HHOOK started = ::SetWindowsHookExW(
        WH_CBT,
        [](int code, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (code == HCBT_ACTIVATE && Form1 != nullptr &&
                reinterpret_cast<HWND>(wParam) == Form1->Handle() && ActiveUser != nullptr) {
                ActiveUser->Start();
                ActiveUser = nullptr;
            }
            return ::CallNextHookEx(nullptr, code, wParam, lParam);
        },
        nullptr, ::GetCurrentThreadId());

    EXPECT_EQ(RunLoader(*Application, Ports.Lister()), 0);
    ::UnhookWindowsHookEx(started);

    EXPECT_TRUE(closeAsked);
    EXPECT_TRUE(uploadingAtClose);
    EXPECT_TRUE(visibleAfterClose);
    EXPECT_EQ(logAtDestroy, UploadLog);
    EXPECT_TRUE(answers.Boxes.empty());
    EXPECT_EQ(Form1, nullptr);
    EXPECT_EQ(::FindWindowW(L"TForm1", nullptr), nullptr);
}

TEST_F(Win32WindowUploadTest, FocusOfTheGreyButtonComesBackAfterTheUpload) {
    TShownForm form(Ports.Lister());
    TDialogAnswers answers;
    answers.Files = {Image};
    ChooseItem(form->ComComboBox1, Port);
    ::SetFocus(form->Button3);
    ASSERT_TRUE(PumpUntil([&] { return ::GetFocus() == form->Button3; }));

    // Seen once the progress shows: where the focus is, and whether the button takes clicks.
    bool seen = false;
    HWND focusDuring = nullptr;
    bool enabledDuring = true;
    TWatch log(form->Memo1.Handle(), [&](UINT message) {
        if (message != EM_REPLACESEL || seen)
            return;
        for (const std::string& line : form->Memo1.Lines())
            if (line.rfind("Completed: ", 0) == 0) {
                seen = true;
                focusDuring = ::GetFocus();
                enabledDuring = ::IsWindowEnabled(form->Button3) != FALSE;
                return;
            }
    });
    ::SendMessageW(form->Button3, BM_CLICK, 0, 0);

    EXPECT_TRUE(seen);
    EXPECT_EQ(focusDuring, form->Memo1.Handle()); // the next stop: a grey button takes no keys
    EXPECT_FALSE(enabledDuring);
    EXPECT_EQ(::GetFocus(), form->Button3);
    EXPECT_TRUE(::IsWindowEnabled(form->Button3));
    EXPECT_EQ(form->Memo1.Lines(), UploadLog);
    EXPECT_TRUE(answers.Boxes.empty());
}

} // namespace

int main(int argc, char** argv) {
    return RunWindowTests(argc, argv);
}
