// The Win32 window under Wine: its native controls and their styles, places and sizes in the
// design's units at the screen's density, captions, font, tab order, the selectors and their
// binding to ComPort1, the file chooser, the error box and the start-up. Runs on Wine's display
// without a screen; tests/wine/at-dpi runs the layout's tests again on a denser one.
#include "NamedRow.h"
#include "WindowTesting.h"

#include "Dpi.h"
#include "Startup.h"
#include "window/ComSelector.h"
#include "window/Form1Design.h"

#include <commctrl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

// Read in a failure's message.
std::ostream& operator<<(std::ostream& os, const TDesignRect& r) {
    // Place first, then size: TDesignRect{728, 107, 268, 244} reads "(728, 107) 268 x 244".
    return os << "(" << r.Left << ", " << r.Top << ") " << r.Width << " x " << r.Height;
}

namespace {

// In the order of the selector, which matters: tests compare the whole list, and the index 12 that
// they expect at start is "57600" counted from 0.
const std::vector<std::string> Rates = {"Custom", "110",    "300",    "600",   "1200",  "2400",
                                        "4800",   "9600",   "14400",  "19200", "38400", "56000",
                                        "57600",  "115200", "128000", "256000"};

// The controls of form by their names in the design.
std::map<std::string, HWND> Controls(const TForm1& form) {
    // The keys must equal the names in Form1Design, since tests look handles up with at(), which
    // throws for an unknown name. The map sorts by name, so walking it says nothing about the tab
    // order.
    return {{"ComComboBox1", form.ComComboBox1.Handle()},
            {"ComComboBox2", form.ComComboBox2.Handle()},
            {"Button3", form.Button3},
            {"Memo1", form.Memo1.Handle()}};
}

LONG_PTR StyleOf(HWND window) {
    return ::GetWindowLongPtrW(window, GWL_STYLE);
}

// A file of the test's own in the system's temporary folder, removed with it.
class TTempImage {
public:
    // Fills the file with size equal bytes. The process id and tick count in the name keep runs
    // side by side apart. The stream is a temporary, so the file is closed and complete at the end
    // of that statement.
    explicit TTempImage(std::size_t size) {
        wchar_t folder[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, folder);
        FPath = std::wstring(folder) + L"kivo-window-" + std::to_wstring(::GetCurrentProcessId()) +
                L"-" + std::to_wstring(::GetTickCount64()) + L".kbf";
        std::ofstream(std::filesystem::path(FPath), std::ios::binary) << std::string(size, '\x5a');
    }
    ~TTempImage() { ::DeleteFileW(FPath.c_str()); }
    const std::wstring& Path() const { return FPath; }

private:
    std::wstring FPath;
};

// The top-level windows that were shown or activated while it lives.
class TShownWindows {
public:
    // A hook procedure gets no pointer of the caller's, so the static Instance leads it back to
    // this object; one such object may live at a time. Both hooks are bound to the current thread
    // and see no windows of other threads.
    TShownWindows() {
        Instance = this;
        FHook = ::SetWindowsHookExW(WH_CBT, Hook, nullptr, ::GetCurrentThreadId());
        FShowHook = ::SetWindowsHookExW(WH_CALLWNDPROC, ShowHook, nullptr, ::GetCurrentThreadId());
    }
    // The hooks go first and Instance last, so no hook call can come in between with a dangling
    // pointer.
    ~TShownWindows() {
        ::UnhookWindowsHookEx(FHook);
        ::UnhookWindowsHookEx(FShowHook);
        Instance = nullptr;
    }
    TShownWindows(const TShownWindows&) = delete;
    TShownWindows& operator=(const TShownWindows&) = delete;

    // Called with each window of the class TForm1 that is activated.
    std::function<void(HWND)> OnActivate;
    // Both counts take in windows of the class TForm1 alone, so an error box that comes up does
    // not change them.
    int Shown = 0;
    int Activated = 0;

private:
    // Windows calls this just before the window in wParam becomes active. The result of
    // CallNextHookEx is passed on because a nonzero return would forbid the activation.
    static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam) {
        if (code == HCBT_ACTIVATE && Instance != nullptr) {
            const HWND window = reinterpret_cast<HWND>(wParam);
            if (ClassOf(window) == L"TForm1") {
                ++Instance->Activated;
                // An empty std::function throws when called, and tests that only count leave it
                // empty.
                if (Instance->OnActivate)
                    Instance->OnActivate(window);
            }
        }
        return ::CallNextHookEx(nullptr, code, wParam, lParam);
    }
    // Sees messages sent to a window before its procedure does. The cast is made at once, but the
    // message is read only after code has been found to be HC_ACTION. WM_SHOWWINDOW comes for
    // hiding too; a nonzero wParam means showing.
    static LRESULT CALLBACK ShowHook(int code, WPARAM wParam, LPARAM lParam) {
        const auto* message = reinterpret_cast<const CWPSTRUCT*>(lParam);
        if (code == HC_ACTION && Instance != nullptr && message->message == WM_SHOWWINDOW &&
            message->wParam && ::GetParent(message->hwnd) == nullptr &&
            ClassOf(message->hwnd) == L"TForm1")
            ++Instance->Shown;
        return ::CallNextHookEx(nullptr, code, wParam, lParam);
    }

    static inline TShownWindows* Instance = nullptr;
    HHOOK FHook = nullptr;
    HHOOK FShowHook = nullptr;
};

// ---- The design, drawn natively ---------------------------------------------------------------

struct TKindRow {
    // Has to be a name of the design: it finds the entry in Form1Design and, through Controls, the
    // live window.
    const char* Name;
    const wchar_t* ClassName;
};

using kivo_test::PrintTo;

class Win32ControlTest : public testing::TestWithParam<TKindRow> {};

// Looks at one control in three steps: its window class and styles, its caption, and its place
// before and after the window changes size. The design entry supplies the expected values, the row
// only the class name.
TEST_P(Win32ControlTest, NativeControlOfItsKindAtItsPlace) {
    TRegistryPorts ports({"COM1"});
    TShownForm form(ports.Lister());
    const TControlDesign& design = ControlDesign(GetParam().Name);
    const HWND control = Controls(*form).at(design.Name);
    EXPECT_EQ(ClassOf(control), GetParam().ClassName);
    const LONG_PTR style = StyleOf(control);
    EXPECT_TRUE(style & WS_TABSTOP);
    EXPECT_TRUE(style & WS_VISIBLE);
    switch (design.Kind) {
    // The kind of a combo box is a number in the low two bits, not a flag: 1 is simple, 2
    // drop-down and 3 the plain list. Hence the mask and the comparison; testing for a nonzero
    // result would accept all three.
    case TControlKind::DropDownList:
        // A list that cannot be typed into: no edit field, no sorting of its own.
        EXPECT_EQ(style & 3, CBS_DROPDOWNLIST);
        EXPECT_FALSE(style & CBS_SORT);
        EXPECT_EQ(::FindWindowExW(control, nullptr, L"Edit", nullptr), nullptr);
        break;
    case TControlKind::Button:
        // BS_PUSHBUTTON is 0, so it can only be found by comparing the masked type. This also
        // tells it from a default push button, whose type is 1.
        EXPECT_EQ(style & BS_TYPEMASK, BS_PUSHBUTTON);
        break;
    case TControlKind::Memo:
        // Typed into, Enter breaks the line, long lines wrap, no scroll bars.
        EXPECT_TRUE(style & ES_MULTILINE);
        // Without ES_WANTRETURN, Enter in a dialog-like window would go to the default button
        // instead of breaking the line.
        EXPECT_TRUE(style & ES_WANTRETURN);
        EXPECT_FALSE(style & ES_READONLY);
        EXPECT_FALSE(style & ES_AUTOHSCROLL);
        EXPECT_FALSE(style & (WS_HSCROLL | WS_VSCROLL));
        break;
    }
    // A list shows its chosen item where other controls show their captions.
    if (design.Kind != TControlKind::DropDownList) {
        // Widened character by character, which holds for ASCII captions only.
        const std::string caption = design.Caption;
        EXPECT_EQ(TextOf(control), std::wstring(caption.begin(), caption.end()));
    }

    // Where the design puts it, scaled to the screen's density, whatever the window's size.
    const int dpi = form->Dpi();
    const TDesignRect designed = ScaleToDpi(design.Bounds, dpi);
    EXPECT_EQ(PlaceOf(control), designed);
    // One size above and one below the design's 268 x 244. The expected place is worked out once,
    // before the loop, because controls neither move nor stretch with the window.
    for (const SIZE size : {SIZE{600, 450}, SIZE{120, 90}}) {
        ::SetWindowPos(form->Handle(), nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
        EXPECT_EQ(PlaceOf(control), designed) << "window of " << size.cx << " x " << size.cy;
    }
}

// One row for each entry of Controls. A control added to the design needs a row here and an entry
// there.
INSTANTIATE_TEST_SUITE_P(Form1, Win32ControlTest,
                         testing::Values(TKindRow{"ComComboBox1", L"ComboBox"},
                                         TKindRow{"ComComboBox2", L"ComboBox"},
                                         TKindRow{"Button3", L"Button"},
                                         TKindRow{"Memo1", L"Edit"}),
                         kivo_test::RowName());

TEST(Win32WindowTest, OrdinaryWindowAtItsDesignPlaceAndSize) {
    TRegistryPorts ports({});
    TShownForm form(ports.Lister());
    const HWND window = form->Handle();
    const int dpi = form->Dpi();
    // The form's own figure must agree with the one this run is meant to have and with the one its
    // window reports, since the expected sizes below are scaled by it.
    EXPECT_EQ(dpi, ExpectedDpi());
    EXPECT_EQ(dpi, WindowDpi(window));
    EXPECT_EQ(ClassOf(window), L"TForm1");
    EXPECT_EQ(TextOf(window), L"Kivo Firmware Loader 2.2");
    // WS_OVERLAPPEDWINDOW is several bits: caption, system menu, sizing frame, minimize and
    // maximize boxes. Comparing with the whole mask demands them all; a plain truth test would
    // pass with one.
    EXPECT_EQ(StyleOf(window) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    EXPECT_NE(::GetClassLongPtrW(window, GCLP_HICON), 0);
    EXPECT_NE(::GetClassLongPtrW(window, GCLP_HICONSM), 0);

    // The outer size, frame and caption included, at the design's place, moved into the screen's
    // free area when it does not fit there.
    RECT work{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // PlaceInside gives a position and no size, so the window may be moved into the work area but
    // is never expected to shrink.
    const TDesignRect frame = ScaleToDpi(Form1Design.Bounds, dpi);
    const TDesignPoint at =
        PlaceInside(frame, {work.left, work.top, work.right - work.left, work.bottom - work.top});
    EXPECT_EQ(PlaceOf(window), (TDesignRect{at.X, at.Y, frame.Width, frame.Height}));
    // A check in plain numbers beside the computed one, which shares its helpers with the design.
    // It applies where the place fits unmoved: 728 + 268 = 996 to the right and 107 + 244 = 351
    // down.
    if (dpi == DesignDpi && work.right >= 996 && work.bottom >= 351) {
        EXPECT_EQ(PlaceOf(window), (TDesignRect{728, 107, 268, 244}));
    }
}

TEST(Win32WindowTest, TheDesignsFontWhereTheSystemHasItAndEveryTextFits) {
    // Names of four, five and six characters, so that the width check below meets a long port name
    // as well as short ones.
    TRegistryPorts ports({"COM1", "COM10", "COM256"});
    TShownForm form(ports.Lister());
    const int dpi = form->Dpi();
    LOGFONTW font{};
    // GetObjectW returns 0 on failure and leaves the structure zeroed, which would make the
    // comparisons that follow meaningless.
    ASSERT_NE(::GetObjectW(form->Font(), sizeof(font), &font), 0);
    EXPECT_EQ(font.lfHeight, ScaleToDpi(Form1Design.FontHeight, dpi));
    // At the design's density the bitmap face has the design's height, where it is installed.
    LOGFONTW wanted{};
    // With a face name and DEFAULT_CHARSET the enumeration calls back for that face in whatever
    // character sets it has, and not at all when it is missing. The callback captures nothing, as
    // a Windows callback must, so the flag travels through the LPARAM.
    wanted.lfCharSet = DEFAULT_CHARSET;
    lstrcpyW(wanted.lfFaceName, L"MS Sans Serif");
    const HDC screen = ::GetDC(nullptr);
    bool installed = false;
    ::EnumFontFamiliesExW(
        screen, &wanted,
        [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
            *reinterpret_cast<bool*>(found) = true;
            // Zero ends the enumeration; one hit is enough.
            return 0;
        },
        reinterpret_cast<LPARAM>(&installed), 0);
    // Elsewhere another face may stand in, so the name is checked only where the design's own can
    // be expected.
    if (dpi == DesignDpi && installed) {
        EXPECT_STREQ(font.lfFaceName, L"MS Sans Serif");
    }

    // Texts are measured with the form's font, not the screen's default. The previous font is
    // selected again before the screen's context is released.
    const HGDIOBJ old = ::SelectObject(screen, form->Font());
    const auto width = [&](const std::string& text) {
        SIZE size{};
        const std::wstring wide(text.begin(), text.end());
        ::GetTextExtentPoint32W(screen, wide.c_str(), static_cast<int>(wide.size()), &size);
        return static_cast<int>(size.cx);
    };
    // A control that was never given a font answers WM_GETFONT with null and shows up here by
    // name.
    for (const auto& [name, control] : Controls(*form)) {
        EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)), form->Font())
            << name;
    }
    // A list's field leaves room for the arrow button beside it.
    const int arrow = ::GetSystemMetrics(SM_CXVSCROLL);
    // Each item must fit into the box's width less the arrow button and 4 pixels. The items come
    // from the live lists, so a longer rate or port name is measured without a change here.
    for (TComComboBox* box : {&form->ComComboBox1, &form->ComComboBox2}) {
        const TDesignRect place = PlaceOf(box->Handle());
        for (const std::string& item : box->Items())
            EXPECT_LE(width(item), place.Width - arrow - 4) << item;
    }
    EXPECT_LE(width("Send file"), PlaceOf(form->Button3).Width - 8);
    ::SelectObject(screen, old);
    ::ReleaseDC(nullptr, screen);
}

TEST(Win32WindowTest, MovedToADenserScreenTheDesignScalesWithIt) {
    TRegistryPorts ports({});
    TShownForm form(ports.Lister());
    // Twice whatever density the run has, so that the message always brings a real change: a run
    // at 96 goes to 192.
    const int dpi = form->Dpi() * 2;
    const TDesignRect frame = ScaleToDpi(Form1Design.Bounds, dpi);
    // With WM_DPICHANGED Windows proposes a rectangle, and the window must take that one, place
    // included, rather than work out its own. The density comes in both words of wParam.
    const RECT suggested{40, 30, 40 + frame.Width, 30 + frame.Height};
    ::SendMessageW(form->Handle(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                   reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(form->Dpi(), dpi);
    EXPECT_EQ(PlaceOf(form->Handle()), (TDesignRect{40, 30, frame.Width, frame.Height}));
    // Scaled afresh from the design, not from the former places, so that rounding does not add up
    // from one move to the next.
    for (const TControlDesign& design : Form1Design.Controls)
        EXPECT_EQ(PlaceOf(Controls(*form).at(design.Name)), ScaleToDpi(design.Bounds, dpi))
            << design.Name;
    LOGFONTW font{};
    ::GetObjectW(form->Font(), sizeof(font), &font);
    EXPECT_EQ(font.lfHeight, ScaleToDpi(Form1Design.FontHeight, dpi));
    // The font has been rebuilt for the new density. Font() is read after the message, so this
    // shows that the button was handed the new handle and does not keep the old one.
    EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(form->Button3, WM_GETFONT, 0, 0)),
              form->Font());
}

TEST(Win32WindowTest, FaceIsPaintedForWhoeverAsks) {
    TRegistryPorts ports({});
    TShownForm form(ports.Lister());
    // A themed button asks its parent for the face behind its corners (WM_PRINTCLIENT).
    const HDC screen = ::GetDC(nullptr);
    // A new memory context holds a bitmap of one bit a pixel. The image is therefore made
    // compatible with the screen, or no face colour could be read back.
    const HDC memory = ::CreateCompatibleDC(screen);
    const HBITMAP image = ::CreateCompatibleBitmap(screen, 20, 20);
    const HGDIOBJ old = ::SelectObject(memory, image);
    // Blackened first, so that a window which ignores the message leaves black behind and fails.
    // PRF_CLIENT without PRF_CHILDREN asks for the form's own surface, so no control is drawn over
    // the pixel that is read.
    const RECT all{0, 0, 20, 20};
    ::FillRect(memory, &all, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
    ::SendMessageW(form->Handle(), WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory), PRF_CLIENT);
    EXPECT_EQ(::GetPixel(memory, 10, 10), ::GetSysColor(COLOR_BTNFACE));
    ::SelectObject(memory, old);
    ::DeleteObject(image);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
}

// ---- Keys, selectors and the port ---------------------------------------------------------------

TEST(Win32WindowTest, TabGoesRoundInTheDesignsOrderAndEscapeKeepsTheWindow) {
    TRegistryPorts ports({"COM1"});
    TShownForm form(ports.Lister());
    // The first stop has the focus when the window comes up.
    EXPECT_EQ(::GetFocus(), form->ComComboBox2.Handle());
    // The stops after the one that has the focus at the start. The last is that first stop again,
    // which makes the round complete.
    const std::vector<HWND> order = {form->Button3, form->Memo1.Handle(),
                                     form->ComComboBox1.Handle(), form->ComComboBox2.Handle()};
    // Turns a handle into its design name for failure messages; the focus may also be on no
    // control of the form, or nowhere.
    const auto nameOf = [&](HWND control) -> std::string {
        for (const auto& [name, handle] : Controls(*form))
            if (handle == control)
                return name;
        return "no control of the window";
    };
    // A pressed key takes effect when the message loop handles it, so each step pumps messages
    // until the focus has arrived instead of checking at once.
    for (const HWND next : order) {
        PressKey(VK_TAB);
        EXPECT_TRUE(PumpUntil([&] { return ::GetFocus() == next; }))
            << "the focus is on " << nameOf(::GetFocus()) << ", not on " << nameOf(next);
    }
    PressKey(VK_TAB, true); // Shift+Tab: back
    EXPECT_TRUE(PumpUntil([&] { return ::GetFocus() == form->ComComboBox1.Handle(); }));
    // The log takes no tab, and Escape in it does not close the window.
    ::SetFocus(form->Memo1.Handle());
    // Keys are handled in order. Once the Tab has moved the focus, the Escape before it has been
    // dealt with too, and the checks on the log and the window mean something.
    PressKey(VK_ESCAPE);
    PressKey(VK_TAB);
    EXPECT_TRUE(PumpUntil([&] { return ::GetFocus() == form->ComComboBox1.Handle(); }));
    EXPECT_TRUE(form->Memo1.Lines().empty());
    EXPECT_TRUE(::IsWindowVisible(form->Handle()));
}

TEST(Win32WindowTest, RateItemsWith57600Chosen) {
    // With no ports registered, the port name seen below can only come from the design, not from
    // the list.
    TRegistryPorts ports({});
    TShownForm form(ports.Lister());
    EXPECT_EQ(form->ComComboBox2.Items(), Rates);
    EXPECT_EQ(form->ComComboBox2.ItemIndex(), 12);
    EXPECT_EQ(TextOf(form->ComComboBox2.Handle()), L"57600");
    // ComPort1 as designed.
    EXPECT_EQ(form->ComPort1.Port(), "COM1");
    EXPECT_EQ(form->ComPort1.BaudRate(), br57600);
    EXPECT_EQ(form->ComPort1.FlowControl->ControlDTR(), dtrDisable);
    EXPECT_EQ(form->ComPort1.FlowControl->ControlRTS(), rtsDisable);
    EXPECT_FALSE(form->ComPort1.Connected());
    EXPECT_TRUE(form->Memo1.Lines().empty());
}

// Registered is the order in which the ports are given, Listed the order the selector must show,
// and Shown the text on the closed list, empty when nothing is chosen.
struct TPortListRow {
    const char* Name;
    std::vector<std::string> Registered;
    std::vector<std::string> Listed;
    const char* Shown;
};

class Win32PortSelectorTest : public testing::TestWithParam<TPortListRow> {};

TEST_P(Win32PortSelectorTest, SortedWithoutRegardToCaseWithCom1Shown) {
    const TPortListRow& row = GetParam();
    TRegistryPorts ports(row.Registered);
    TShownForm form(ports.Lister());
    // Sorted as text and not by number: "COM10" comes before "COM2" because 1 is less than 2 at
    // the fourth character.
    EXPECT_EQ(form->ComComboBox1.Items(), row.Listed);
    const std::string shown = row.Shown;
    EXPECT_EQ(TextOf(form->ComComboBox1.Handle()), std::wstring(shown.begin(), shown.end()));
    EXPECT_EQ(form->ComPort1.Port(), "COM1"); // nothing written while the window is created
}

// "OtherCase" has its ports keep their own spelling while case is ignored both for sorting and for
// finding COM1. In "NoCom1" nothing is chosen in place of the missing port.
INSTANTIATE_TEST_SUITE_P(
    Registry, Win32PortSelectorTest,
    testing::Values(
        TPortListRow{"Com1Listed", {"COM2", "COM10", "COM1"}, {"COM1", "COM10", "COM2"}, "COM1"},
        TPortListRow{"OtherCase", {"com2", "Com10", "com1"}, {"com1", "Com10", "com2"}, "com1"},
        TPortListRow{"NoCom1", {"COM3", "COM12"}, {"COM12", "COM3"}, ""},
        TPortListRow{"NoPorts", {}, {}, ""}),
    kivo_test::RowName());

TEST(Win32WindowTest, PortListIsReadAgainWhenTheListDropsDown) {
    // Answers and records any error box. The list of boxes must stay empty, since a choice on a
    // closed port is stored without trying to open it.
    TDialogAnswers answers;
    TRegistryPorts ports({"COM3"});
    TShownForm form(ports.Lister());
    ChooseItem(form->ComComboBox1, "COM3");
    EXPECT_EQ(form->ComPort1.Port(), "COM3");
    // An adapter plugged in is there to choose; the chosen port stays chosen.
    ports.Add("COM12");
    // The port was added after the window had read its list, so it can only be found if opening
    // the list reads the ports again.
    ChooseItem(form->ComComboBox1, "COM12");
    EXPECT_EQ(form->ComComboBox1.Items(), (std::vector<std::string>{"COM12", "COM3"}));
    EXPECT_EQ(form->ComPort1.Port(), "COM12");
    EXPECT_TRUE(answers.Boxes.empty());
}

TEST(Win32WindowTest, ChoicesGoIntoThePortCustomGiving9600) {
    TRegistryPorts ports({"COM3", "COM4"});
    TShownForm form(ports.Lister());
    ChooseItem(form->ComComboBox2, "Custom");
    EXPECT_EQ(TextOf(form->ComComboBox2.Handle()), L"Custom");
    // "Custom" is a rate setting of its own whose speed is a separate value, hence the two checks:
    // brCustom for the setting, 9600 for the speed.
    EXPECT_EQ(form->ComPort1.BaudRate(), brCustom);
    EXPECT_EQ(form->ComPort1.BitsPerSecond(), 9600);
    EXPECT_FALSE(form->ComPort1.Connected()); // only stored while the port is closed

    // With the keys on the closed list, as a user steps through it.
    ::SetFocus(form->ComComboBox2.Handle());
    // End goes to the last item, "256000". On a closed list that is a choice, and the port must
    // follow without the list having been opened.
    PressKey(VK_END);
    EXPECT_TRUE(PumpUntil([&] { return form->ComPort1.BitsPerSecond() == 256000; }));
    // A list opened and left with Escape chooses nothing.
    PressKey(VK_F4);
    // Home moves the highlight to "Custom" in the open list. Had that counted as a choice, the
    // rate would now be 9600 instead of 256000.
    PressKey(VK_HOME);
    PressKey(VK_ESCAPE);
    // Waits until the list has closed, so that Escape has been handled before the rate is looked
    // at.
    EXPECT_TRUE(PumpUntil([&] {
        return ::SendMessageW(form->ComComboBox2.Handle(), CB_GETDROPPEDSTATE, 0, 0) == 0;
    }));
    EXPECT_EQ(form->ComPort1.BitsPerSecond(), 256000);
    EXPECT_EQ(TextOf(form->ComComboBox2.Handle()), L"256000");

    ChooseItem(form->ComComboBox1, "COM4");
    EXPECT_EQ(form->ComPort1.Port(), "COM4");
    EXPECT_EQ(form->ComPort1.BitsPerSecond(), 256000);
}

// ---- "Send file", the file chooser and the error box --------------------------------------------

TEST(Win32WindowTest, FileChooserOffersTheFilterAndKeepsTheChoice) {
    TTempImage image(64);
    // The chooser moves the process's current folder, which other tests share, so it is kept here
    // and set again at the end.
    wchar_t saved[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, saved);
    TRegistryPorts ports({});
    TShownForm form(ports.Lister());
    TDialogAnswers answers;
    // Up to the last backslash, without it; the file names below add their own.
    const std::wstring folder = image.Path().substr(0, image.Path().find_last_of(L'\\'));

    // A name typed in that does not exist is taken, with "All files" showing.
    answers.Files = {folder + L"\\new.bin", std::nullopt};
    // The user switches the first dialog to the second filter while typing the name.
    answers.FilterIndexes = {2};
    EXPECT_TRUE(form->OpenDialog1.Execute(form->Handle()));
    ASSERT_EQ(answers.FileDialogs.size(), 1u);
    const TFileDialogSeen& first = answers.FileDialogs[0];
    EXPECT_EQ(first.Owner, form->Handle());
    // The filter is a list of strings parted by nulls and closed by two in a row. std::size counts
    // the literal's own final null, which supplies the second. Built from the pointer alone, the
    // expected string would end at the first null.
    const wchar_t filter[] = L"Kivo bootloader file (*.kbf)\0*.kbf\0All files\0*\0"; // and its null
    EXPECT_EQ(first.Filter, std::wstring(filter, std::size(filter)));
    EXPECT_EQ(first.FilterIndex, 1u);
    EXPECT_EQ(first.FileName, L"");
    EXPECT_TRUE(first.Flags & OFN_HIDEREADONLY);
    EXPECT_TRUE(first.Flags & OFN_ENABLESIZING);
    // Without the two "must exist" flags a new name is accepted, and without OFN_NOCHANGEDIR the
    // current folder follows the choice, as checked below.
    EXPECT_FALSE(first.Flags & (OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR));
    EXPECT_EQ(form->OpenDialog1.FileName, folder + L"\\new.bin");
    // The property keeps its designed 1 although the user went to filter 2. The user's filter is
    // remembered apart from it and offered by the next dialog.
    EXPECT_EQ(form->OpenDialog1.FilterIndex, 1);
    wchar_t current[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, current);
    // Compared without regard to case, as Windows treats paths.
    EXPECT_EQ(lstrcmpiW(current, folder.c_str()), 0);

    // Offered again next time; a cancel changes neither.
    EXPECT_FALSE(form->OpenDialog1.Execute(form->Handle()));
    ASSERT_EQ(answers.FileDialogs.size(), 2u);
    EXPECT_EQ(answers.FileDialogs[1].FileName, folder + L"\\new.bin");
    EXPECT_EQ(answers.FileDialogs[1].FilterIndex, 2u);
    EXPECT_EQ(form->OpenDialog1.FileName, folder + L"\\new.bin");
    EXPECT_EQ(form->OpenDialog1.FilterIndex, 1);
    ::SetCurrentDirectoryW(saved);
}

TEST(Win32WindowTest, CancelledFileChooserLeavesTheLogAndThePortUntouched) {
    TRegistryPorts ports({"COM3"});
    TShownForm form(ports.Lister());
    ChooseItem(form->ComComboBox1, "COM3");
    // A marker: an upload that got past the chooser would have cleared it.
    form->Memo1.Append("from before");
    TDialogAnswers answers;
    answers.Files = {std::nullopt};
    ::SendMessageW(form->Button3, BM_CLICK, 0, 0);
    EXPECT_EQ(answers.FileDialogs.size(), 1u);
    EXPECT_EQ(form->Memo1.Lines(), std::vector<std::string>{"from before"});
    EXPECT_FALSE(form->ComPort1.Connected());
    EXPECT_EQ(form->ComPort1.Port(), "COM3");
    // Still the designed value, so the click stopped at the chooser before touching the port's
    // settings.
    EXPECT_EQ(form->ComPort1.FlowControl->ControlRTS(), rtsDisable);
    EXPECT_TRUE(answers.Boxes.empty());
}

TEST(Win32WindowTest, MissingPortShowsTheBoxWithoutAFullStopAndAnEmptyLog) {
    TTempImage image(128);
    TRegistryPorts ports({"COM250"}); // the test scripts never link this number
    TShownForm form(ports.Lister());
    ChooseItem(form->ComComboBox1, "COM250");
    form->Memo1.Append("from before");
    TDialogAnswers answers;
    // The file for the first click, then a cancel for the second, which only has to show that the
    // chooser opens again.
    answers.Files = {image.Path(), std::nullopt};

    ::SendMessageW(form->Button3, BM_CLICK, 0, 0);
    ASSERT_EQ(answers.Boxes.size(), 1u);
    // The text ends in a closing bracket, so no full stop is added; see the test of the error box
    // for texts that get one.
    EXPECT_EQ(answers.Boxes[0].Text, L"Unable to open com port (win error code: 2)");
    EXPECT_EQ(answers.Boxes[0].Caption, L"Kivo bootloader");
    EXPECT_EQ(answers.Boxes[0].Type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_EQ(answers.Boxes[0].Owner, form->Handle());
    // The marker is gone although nothing was sent: the log is cleared before the port is opened,
    // not after it has succeeded.
    EXPECT_TRUE(form->Memo1.Lines().empty());
    EXPECT_FALSE(form->ComPort1.Connected());
    EXPECT_TRUE(::IsWindowVisible(form->Handle()));
    // A failed upload must undo what it did to the window as a finished one does: the button is
    // enabled and the form no longer counts as uploading.
    EXPECT_TRUE(::IsWindowEnabled(form->Button3));
    EXPECT_FALSE(form->Uploading());

    // The window goes on: the next click asks for a file again.
    ::SendMessageW(form->Button3, BM_CLICK, 0, 0);
    EXPECT_EQ(answers.FileDialogs.size(), 2u);
    EXPECT_EQ(answers.Boxes.size(), 1u);
}

TEST(Win32WindowTest, ErrorBoxAddsAFullStopOnlyWhereTheRuleSays) {
    TDialogAnswers answers;
    Application->ShowMessage("Failed");
    // The bytes C3 A4 are UTF-8 for a single letter outside ASCII. The full stop must follow it as
    // after any letter, which a check of the last byte alone would miss.
    Application->ShowMessage("Fehler \xC3\xA4");
    // An exception that carries no message, here an int, still gets a box, with an empty text and
    // no lone full stop.
    Application->ShowException(std::make_exception_ptr(42));
    ASSERT_EQ(answers.Boxes.size(), 3u);
    EXPECT_EQ(answers.Boxes[0].Text, L"Failed.");
    EXPECT_EQ(answers.Boxes[1].Text, L"Fehler \u00e4.");
    EXPECT_EQ(answers.Boxes[2].Text, L"");
    EXPECT_EQ(answers.Boxes[2].Type, static_cast<UINT>(MB_OK | MB_ICONERROR));
}

// ---- Start-up ---------------------------------------------------------------------------------

TEST(Win32WindowTest, StartUpShowsTheWindowUntilItIsClosed) {
    TDialogAnswers answers;
    TRegistryPorts ports({"COM1"});
    TShownWindows windows;
    std::wstring caption;
    bool visible = false;
    // Called from the hook while RunLoader is still bringing the window up. The close is posted,
    // so it waits in the queue until the loop runs; without it RunLoader would not return.
    windows.OnActivate = [&](HWND window) {
        caption = TextOf(window);
        // As the caption's close button does, once the loop runs.
        ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
        // Shows that Form1 is already set when the window is activated.
        visible = Form1 != nullptr && Form1->Handle() == window;
    };
    EXPECT_EQ(RunLoader(*Application, ports.Lister()), 0);
    EXPECT_EQ(windows.Activated, 1);
    EXPECT_TRUE(visible);
    EXPECT_EQ(caption, L"Kivo Firmware Loader 2.2");
    EXPECT_EQ(Application->Title(), "Kivo bootloader");
    EXPECT_EQ(Form1, nullptr);
    // No window of the class is left, so it was destroyed and not merely hidden.
    EXPECT_EQ(::FindWindowW(L"TForm1", nullptr), nullptr);
    EXPECT_TRUE(answers.Boxes.empty());
}

// Raise is called in place of reading the ports and throws; Text is what the error box must then
// say.
struct TStartUpRow {
    const char* Name;
    std::function<void()> Raise;
    const wchar_t* Text;
};

class Win32StartUpTest : public testing::TestWithParam<TStartUpRow> {};

TEST_P(Win32StartUpTest, UnreadablePortListShowsOneBoxAndNoWindow) {
    TDialogAnswers answers;
    TShownWindows windows;
    // Stays in the queue unless a message loop runs, which it must not.
    const UINT probe = WM_APP + 17;
    ::PostThreadMessageW(::GetCurrentThreadId(), probe, 0, 0);
    // Raise throws in both rows, so the return is never reached; it only completes the function
    // that the port list's type asks for.
    const TPortLister failing = [&]() -> std::vector<TPortInfo> {
        GetParam().Raise();
        return {};
    };
    // A failed start is reported by the box alone: the result is 0, as after an ordinary run.
    EXPECT_EQ(RunLoader(*Application, failing), 0);
    MSG message;
    // A running loop would have taken the probe out of the queue and dropped it, so finding it
    // here proves that none ran.
    EXPECT_TRUE(::PeekMessageW(&message, nullptr, probe, probe, PM_REMOVE));
    ASSERT_EQ(answers.Boxes.size(), 1u);
    EXPECT_EQ(answers.Boxes[0].Text, GetParam().Text);
    EXPECT_EQ(answers.Boxes[0].Caption, L"Kivo bootloader");
    EXPECT_EQ(answers.Boxes[0].Type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_EQ(answers.Boxes[0].Owner, nullptr);
    // Counted apart from activation, so a window that flashed up without becoming active would be
    // noticed too. For the same reason the box has no owner: there is no form to own it.
    EXPECT_EQ(windows.Shown, 0);
    EXPECT_EQ(windows.Activated, 0);
    EXPECT_EQ(::FindWindowW(L"TForm1", nullptr), nullptr);
    EXPECT_EQ(Form1, nullptr);
}

// The first row's text names the property that was being read before the port error itself. The
// second throws a plain int, for which there is nothing to say.
INSTANTIATE_TEST_SUITE_P(
    Failures, Win32StartUpTest,
    testing::Values(
        TStartUpRow{
            "RegistryError",
            [] { throw EComPort(TComOperation::Registry, 5, TPortErrorKind::PermissionDenied); },
            L"Error reading ComComboBox1.ComProperty: Registry error (win error code: 5)"},
        TStartUpRow{"NotStandard", [] { throw 7; }, L""}),
    kivo_test::RowName());

// ---- The program file ------------------------------------------------------------------------

// kivo-loader.exe beside this test program, loaded for its resources only.
class TLoaderFile {
public:
    // Keeps the folder with its last backslash and swaps the file name: C:\t\test.exe gives
    // C:\t\kivo-loader.exe. Loaded as data, the program runs no code. Module is null when the file
    // is missing, so each test asserts it first.
    TLoaderFile() {
        wchar_t self[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        Path = self;
        Path = Path.substr(0, Path.find_last_of(L'\\') + 1) + L"kivo-loader.exe";
        Module = ::LoadLibraryExW(Path.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    }
    ~TLoaderFile() {
        if (Module != nullptr)
            ::FreeLibrary(Module);
    }
    TLoaderFile(const TLoaderFile&) = delete;
    TLoaderFile& operator=(const TLoaderFile&) = delete;

    // Returns a copy, which stays valid after the module is freed, or an empty string when the
    // resource is not there. The length comes from SizeofResource because resource data need not
    // end in a null.
    std::string Resource(LPCWSTR type, LPCWSTR name) const {
        const HRSRC found = ::FindResourceW(Module, name, type);
        if (found == nullptr)
            return {};
        const auto* data = static_cast<const char*>(::LockResource(::LoadResource(Module, found)));
        return std::string(data, ::SizeofResource(Module, found));
    }

    std::wstring Path;
    HMODULE Module = nullptr;
};

TEST(Win32ProgramFileTest, PropertiesShowTheProductAndItsVersion) {
    TLoaderFile loader;
    ASSERT_NE(loader.Module, nullptr);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(loader.Path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(loader.Path.c_str(), 0, size, info.data()));
    // Looks up one named string in the version block. The pointer it gets leads into info and is
    // not freed; a missing or empty entry comes back as an empty string and fails the comparison.
    const auto value = [&](const wchar_t* name) {
        void* text = nullptr;
        UINT length = 0;
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        if (!::VerQueryValueW(info.data(), path.c_str(), &text, &length) || length == 0)
            return std::wstring();
        return std::wstring(static_cast<const wchar_t*>(text));
    };
    EXPECT_EQ(value(L"FileDescription"), L"Kivo Firmware Loader");
    EXPECT_EQ(value(L"ProductName"), L"Kivo Firmware Loader");
    EXPECT_EQ(value(L"ProductVersion"), L"2.2");
    EXPECT_EQ(value(L"FileVersion"), L"2.2");
    EXPECT_EQ(value(L"OriginalFilename"), L"kivo-loader.exe");
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The upper word is the major and the lower the minor number, and MAKELONG takes the lower
    // first. These binary fields are kept apart from the strings above, so a new version has to
    // change both.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(2, 2));
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(2, 2));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(Win32ProgramFileTest, ManifestAsksForCommonControls6AndEachScreensDensity) {
    TLoaderFile loader;
    ASSERT_NE(loader.Module, nullptr);
    const std::string manifest =
        loader.Resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1)); // RT_MANIFEST
    // Searched for as exact text, so a change of quoting, spacing or attribute order in the
    // manifest fails here even if its meaning stays the same.
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
              std::string::npos);
    // Two settings for the same thing: newer Windows reads dpiAwareness, older versions know only
    // dpiAware.
    EXPECT_NE(manifest.find(">PerMonitorV2, PerMonitor</dpiAwareness>"), std::string::npos);
    EXPECT_NE(manifest.find(">true/pm</dpiAware>"), std::string::npos);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
}

TEST(Win32ProgramFileTest, IconInEverySizeAndAWindowsProgram) {
    TLoaderFile loader;
    ASSERT_NE(loader.Module, nullptr);
    // The icon group: a header of three 16-bit words, then 14 bytes an entry, whose first byte
    // is the width (0 for 256).
    const std::string group =
        loader.Resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1)); // RT_GROUP_ICON
    ASSERT_GE(group.size(), 6u);
    // The entry count is the header's third word, at byte 4. Only its low byte is read, which is
    // enough below 256 entries; the size check that follows would expose a larger count. Six
    // entries make 6 + 14 * 6 = 90 bytes.
    const auto count = static_cast<std::size_t>(static_cast<unsigned char>(group[4]));
    ASSERT_EQ(group.size(), 6 + 14 * count);
    std::vector<int> widths;
    for (std::size_t i = 0; i < count; ++i) {
        // Read as unsigned, or a width of 128 would turn negative where char is signed.
        const int width = static_cast<unsigned char>(group[6 + 14 * i]);
        widths.push_back(width == 0 ? 256 : width);
    }
    // The order of the entries in the file is free, so the widths are sorted before comparing.
    std::sort(widths.begin(), widths.end());
    EXPECT_EQ(widths, (std::vector<int>{16, 32, 48, 64, 128, 256}));
    // A program of the windows subsystem: no console opens with it.
    const auto* image = reinterpret_cast<const BYTE*>(reinterpret_cast<ULONG_PTR>(loader.Module) &
                                                      ~static_cast<ULONG_PTR>(3));
    // The low bits of a handle loaded as data are marks and not part of the address, hence the
    // masking above. From the image's start, e_lfanew gives the offset of the main headers.
    // Subsystem lies at the same offset in 32-bit and 64-bit headers, so the test need not match
    // the program's width.
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

} // namespace

int main(int argc, char** argv) {
    return RunWindowTests(argc, argv);
}
