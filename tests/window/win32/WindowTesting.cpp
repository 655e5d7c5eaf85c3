/*
 * Drives the real window from a test: dialogs are answered by hooks, while keys go in as real
 * input. Injected keys take effect only when the thread serves its messages, so actions here are
 * followed by PumpUntil, which waits for a state that can be observed. Keys reach whatever has the
 * focus, so a shown form waits until it is in front and a child of it has the focus.
 */
#include "WindowTesting.h"

#include "link/PortList_win32.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdlib>

TDialogAnswers::TDialogAnswers() {
    // Both hooks hold this, so they must not outlive the object; the destructor replaces them with
    // empty ones.
    SetMessageBoxHook([this](const TMessageBoxCall& call) {
        Boxes.push_back(call);
        return IDOK;
    });
    SetOpenFileNameHook([this](OPENFILENAMEW& request) -> BOOL {
        TFileDialogSeen seen;
        seen.Owner = request.hwndOwner;
        if (request.lpstrFilter != nullptr) {
            // The entries end with an empty one: two nulls in a row.
            const wchar_t* end = request.lpstrFilter;
            while (end[0] != L'\0' || end[1] != L'\0')
                ++end;
            // end stands on the first of the two closing nulls, so adding 2 keeps both:
            // "A\0*.a\0\0" stops at index 5 and gives 7 characters.
            seen.Filter.assign(request.lpstrFilter, end + 2);
        }
        seen.FilterIndex = request.nFilterIndex;
        seen.Flags = request.Flags;
        // Read before the answer below overwrites the same buffer.
        seen.FileName = request.lpstrFile;
        FileDialogs.push_back(seen);

        std::optional<std::wstring> answer;
        // Each chooser uses up one entry, even a nullopt that cancels it.
        if (!Files.empty()) {
            answer = Files.front();
            Files.pop_front();
        }
        if (!answer)
            return FALSE;
        // nMaxFile counts the closing null too: a buffer of 260 takes a name of at most 259
        // characters.
        if (answer->size() >= request.nMaxFile) {
            ADD_FAILURE() << "the file name does not fit the dialog's buffer";
            return FALSE;
        }
        std::copy(answer->begin(), answer->end(), request.lpstrFile);
        request.lpstrFile[answer->size()] = L'\0';
        // Reached only when a file is chosen, so a cancelled chooser uses up no filter index.
        if (!FilterIndexes.empty()) {
            request.nFilterIndex = FilterIndexes.front();
            FilterIndexes.pop_front();
        }
        return TRUE;
    });
}

TDialogAnswers::~TDialogAnswers() {
    SetMessageBoxHook({});
    SetOpenFileNameHook({});
}

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    for (;;) {
        // Messages come before the check, so done() sees their effects and is tried at least once,
        // even with a timeout of 0.
        Application->ProcessMessages();
        if (done())
            return true;
        const ULONGLONG now = ::GetTickCount64();
        // Past this check the difference is above zero, so the unsigned wait below cannot wrap.
        // MWMO_INPUTAVAILABLE makes that wait return for input already seen but still queued,
        // which would otherwise be slept on.
        if (now >= deadline)
            return false;
        ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                      MWMO_INPUTAVAILABLE);
    }
}

void PressKey(WORD vk, bool shift, bool alt) {
    std::vector<INPUT> inputs;
    const auto key = [&](WORD code, bool up) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = code;
        input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        inputs.push_back(input);
    };
    if (shift)
        key(VK_SHIFT, false);
    if (alt)
        key(VK_MENU, false);
    key(vk, false);
    key(vk, true);
    if (alt)
        key(VK_MENU, true);
    if (shift)
        key(VK_SHIFT, true);
    // One call for the whole sequence keeps other input from falling between the modifiers and the
    // key. It returns before the window has handled the keys, so callers must pump.
    const UINT sent = ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    EXPECT_EQ(sent, inputs.size());
}

void ChooseItem(TComComboBox& box, const std::string& text) {
    const HWND list = box.Handle();
    ::SetFocus(list);
    ASSERT_TRUE(PumpUntil([&] { return ::GetFocus() == list; }));
    PressKey(VK_F4); // opens the list, which reads the port list again
    ASSERT_TRUE(PumpUntil([&] { return ::SendMessageW(list, CB_GETDROPPEDSTATE, 0, 0) != 0; }));
    // Read only after the list has opened, since opening may change the items and so the index.
    const std::vector<std::string> items = box.Items();
    const auto at = std::find(items.begin(), items.end(), text);
    if (at == items.end()) {
        // Closes the list first, because FAIL returns at once and would leave it open.
        PressKey(VK_ESCAPE);
        PumpUntil([&] { return ::SendMessageW(list, CB_GETDROPPEDSTATE, 0, 0) == 0; });
        FAIL() << "no item " << text;
    }
    const auto index = at - items.begin();
    // Home gives a known start at item 0, so index 2 takes Home and two Downs, whatever was
    // selected before.
    PressKey(VK_HOME);
    for (auto i = 0; i < index; ++i)
        PressKey(VK_DOWN);
    ASSERT_TRUE(PumpUntil([&] { return ::SendMessageW(list, CB_GETCURSEL, 0, 0) == index; }));
    PressKey(VK_RETURN);
    ASSERT_TRUE(PumpUntil([&] { return ::SendMessageW(list, CB_GETDROPPEDSTATE, 0, 0) == 0; }));
}

TRegistryPorts::TRegistryPorts(const std::vector<std::string>& names) {
    for (const std::string& name : names)
        Add(name);
}

void TRegistryPorts::Add(const std::string& name) {
    // As a driver registers its port: the value's name is its device, its data the port's name.
    FKey.Put("\\Device\\KivoTest" + std::to_string(FCount++), name);
}

TPortLister TRegistryPorts::Lister() const {
    // Captures the path, not this, and reads the registry at each call, so names added later
    // appear the next time.
    return [path = FKey.Path()] {
        TSetupApi setupApi;
        return EnumComPortsIn(HKEY_CURRENT_USER, path, setupApi);
    };
}

TShownForm::TShownForm(const TPortLister& lister) : FForm(std::make_unique<TForm1>(lister)) {
    // Set before Show, so code that runs while the window is being shown already finds the form.
    Form1 = FForm.get();
    FForm->Show();
    const HWND window = FForm->Handle();
    if (!PumpUntil([&] {
            return ::GetForegroundWindow() == window && ::GetFocus() != nullptr &&
                   ::IsChild(window, ::GetFocus());
        }))
        ADD_FAILURE() << "the window did not become active";
}

TShownForm::~TShownForm() {
    // Runs before FForm is destroyed, so Form1 is already null while the form is torn down.
    Form1 = nullptr;
}

TDesignRect PlaceOf(HWND window) {
    RECT place{};
    ::GetWindowRect(window, &place);
    // The rectangle is mapped as two points: with the parent's client area at (100, 80), corners
    // (110, 100) and (185, 125) give place (10, 20) and size 75 by 25.
    if (const HWND parent = ::GetParent(window))
        ::MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&place), 2);
    return {place.left, place.top, place.right - place.left, place.bottom - place.top};
}

std::wstring TextOf(HWND window) {
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    // Cuts the closing null and any surplus, as the length asked for beforehand may exceed what is
    // copied.
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[256] = {};
    ::GetClassNameW(window, name, 256);
    return name;
}

int ExpectedDpi() {
    const char* dpi = std::getenv("KIVO_TEST_DPI");
    // A value that is set but not a number gives 0, not DesignDpi.
    return dpi != nullptr ? std::atoi(dpi) : DesignDpi;
}

int RunWindowTests(int argc, char** argv) {
    // Must outlive the whole run, as the tests pump messages through the application object.
    TApplication application(::GetModuleHandleW(nullptr));
    application.SetTitle(ApplicationTitle);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
