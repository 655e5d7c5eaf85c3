// TForm1: the window built from its design with native controls, its handlers, and the upload it
// runs inside Button3Click with the window's messages served between the upload's reads.
#include "Unit1.h"

#include "Dpi.h"
#include "Forms.h"
#include "WideText.h"

#include <optional>
#include <stdexcept>
#include <string>

TForm1* Form1 = nullptr;

namespace {

constexpr const wchar_t* ClassName = L"TForm1";
constexpr int ApplicationIconId = 1; // the icon of the program file (kivo-loader.rc)

// A control's id for the system: 100 and up in the design's order, since 1 and 2 are IDOK and
// IDCANCEL, which the dialog manager sends for Enter and Esc.
int SystemId(TControlId control) {
    return 100 + static_cast<int>(control);
}

void ShowError(std::exception_ptr error) noexcept {
    if (Application != nullptr)
        Application->ShowException(std::move(error));
}

HICON ApplicationIcon(HINSTANCE instance, int metricX, int metricY) {
    return static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(ApplicationIconId),
                                           IMAGE_ICON, ::GetSystemMetrics(metricX),
                                           ::GetSystemMetrics(metricY), LR_SHARED));
}

void RegisterFormClass(HINSTANCE instance, WNDPROC procedure) {
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof(existing);
    if (::GetClassInfoExW(instance, ClassName, &existing))
        return;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    windowClass.hIcon = ApplicationIcon(instance, SM_CXICON, SM_CYICON);
    windowClass.hIconSm = ApplicationIcon(instance, SM_CXSMICON, SM_CYSMICON);
    windowClass.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
    windowClass.lpszClassName = ClassName;
    if (::RegisterClassExW(&windowClass) == 0)
        throw std::runtime_error("Cannot register the window class (" +
                                 std::to_string(::GetLastError()) + ")");
}

RECT ToRect(const TDesignRect& r) {
    return {r.Left, r.Top, r.Left + r.Width, r.Top + r.Height};
}

// Whether the screen realizes font with the face asked for, at the character height asked for
// (a bitmap face has only some heights).
bool Realized(HDC screen, HFONT font, const wchar_t* face, int characterHeight) {
    const HGDIOBJ old = ::SelectObject(screen, font);
    wchar_t realized[LF_FACESIZE] = {};
    ::GetTextFaceW(screen, LF_FACESIZE, realized);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(screen, &metrics);
    ::SelectObject(screen, old);
    return ::lstrcmpiW(realized, face) == 0 &&
           metrics.tmHeight - metrics.tmInternalLeading == characterHeight;
}

// Where the window goes and how large it is, in pixels: the design's place on the main screen's
// density, the design's size on the density of the screen there (else the main screen), moved
// into that screen's free area when it does not fit.
TDesignRect InitialFrame() {
    const int systemDpi = SystemDpi();
    const POINT designAt{ScaleToDpi(Form1Design.Bounds.Left, systemDpi),
                         ScaleToDpi(Form1Design.Bounds.Top, systemDpi)};
    const HMONITOR monitor = ::MonitorFromPoint(designAt, MONITOR_DEFAULTTOPRIMARY);
    const int dpi = MonitorDpi(monitor);
    const TDesignRect frame{designAt.x, designAt.y, ScaleToDpi(Form1Design.Bounds.Width, dpi),
                            ScaleToDpi(Form1Design.Bounds.Height, dpi)};
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!::GetMonitorInfoW(monitor, &info))
        return frame;
    const RECT& work = info.rcWork;
    const TDesignPoint at =
        PlaceInside(frame, {work.left, work.top, work.right - work.left, work.bottom - work.top});
    return {at.X, at.Y, frame.Width, frame.Height};
}

} // namespace

HFONT CreateDesignFont(int dpi) {
    const int height = ScaleToDpi(Form1Design.FontHeight, dpi);
    const std::wstring design = Widen(Form1Design.FontName);
    // Microsoft Sans Serif is the outline successor of the bitmap face MS Sans Serif, with its
    // metrics; MS Shell Dlg names the system's dialog face, present everywhere.
    const wchar_t* const faces[] = {design.c_str(), L"Microsoft Sans Serif", L"MS Shell Dlg"};
    const HDC screen = ::GetDC(nullptr);
    HFONT font = nullptr;
    for (const wchar_t* face : faces) {
        font = ::CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             DEFAULT_PITCH | FF_SWISS, face);
        if (face == faces[std::size(faces) - 1] || Realized(screen, font, face, -height))
            break;
        ::DeleteObject(font);
    }
    ::ReleaseDC(nullptr, screen);
    return font;
}

TForm1::TForm1(const TPortLister& listPorts) {
    const HINSTANCE instance = Application->Instance();
    RegisterFormClass(instance, WindowProc);
    const TDesignRect frame = InitialFrame();
    ::CreateWindowExW(WS_EX_CONTROLPARENT, ClassName, Widen(Form1Design.Caption).c_str(),
                      WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, frame.Left, frame.Top, frame.Width,
                      frame.Height, nullptr, nullptr, instance, this);
    if (FHandle == nullptr)
        throw std::runtime_error("Cannot create the window (" + std::to_string(::GetLastError()) +
                                 ")");
    // Created on a screen of another density than the one its size was taken for.
    const int dpi = WindowDpi(FHandle);
    const int width = ScaleToDpi(Form1Design.Bounds.Width, dpi);
    const int height = ScaleToDpi(Form1Design.Bounds.Height, dpi);
    if (width != frame.Width || height != frame.Height)
        ::SetWindowPos(FHandle, nullptr, 0, 0, width, height,
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    // Created in the order TForm1 declares them, then put in the order Tab visits them in, which
    // is the order of the children.
    ComComboBox2.Create(FHandle, SystemId(TControlId::ComComboBox2), "ComComboBox2");
    Button3 = ::CreateWindowExW(
        0, L"BUTTON", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_PUSHBUTTON, 0, 0, 0,
        0, FHandle, reinterpret_cast<HMENU>(static_cast<INT_PTR>(SystemId(TControlId::Button3))),
        instance, nullptr);
    if (Button3 == nullptr)
        throw std::runtime_error("Cannot create Button3");
    Memo1.Create(FHandle, SystemId(TControlId::Memo1));
    ComComboBox1.Create(FHandle, SystemId(TControlId::ComComboBox1), "ComComboBox1");
    for (const TControlDesign* control : TabOrder())
        ::SetWindowPos(Control(control->Id), HWND_BOTTOM, 0, 0, 0, 0,
                       SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    LayOut(dpi);

    // The port list first: the start-up's error names the selector that could not read it.
    ComComboBox1.Bind(TControlId::ComComboBox1, ComPort1, listPorts);
    ComComboBox2.Bind(TControlId::ComComboBox2, ComPort1, listPorts);

    OpenDialog1.Filter = OpenDialog1Filter;
    OpenDialog1.FilterIndex = OpenDialog1FilterIndex;

    ::SetWindowTextW(Button3, Widen(ControlDesign(TControlId::Button3).Caption).c_str());

    FLink.ComPort = &ComPort1;
    FLink.Log = &Memo1;
    // The upload serves the window's messages before every read of a reply.
    FLink.ProcessMessages = [] { Application->ProcessMessages(); };

    FormCreate(FHandle);
}

TForm1::~TForm1() = default;

void TForm1::FormCreate(HWND /*Sender*/) {
    ::SetWindowTextW(FHandle, Widen(FormCaption()).c_str());
    FDoubleBuffered = true;
}

void TForm1::Show() {
    ::ShowWindow(FHandle, SW_SHOWNORMAL);
    ::SetForegroundWindow(FHandle);
    ::UpdateWindow(FHandle);
}

void TForm1::Button3Click(HWND /*Sender*/) {
    // Button3 is disabled while an upload runs, so no click reaches here then; the rules keep
    // out calls too.
    FRules.Button3Click(
        FLink,
        [this]() -> std::optional<std::string> {
            if (!OpenDialog1.Execute(FHandle))
                return std::nullopt;
            return Narrow(OpenDialog1.FileName); // UTF-8, which SendFile takes on every platform
        },
        [this](bool busy) { FBusyButton.ShowBusy(busy); });
}

HWND TForm1::Control(TControlId control) const {
    switch (control) {
    case TControlId::ComComboBox2:
        return ComComboBox2.Handle();
    case TControlId::Button3:
        return Button3;
    case TControlId::Memo1:
        return Memo1.Handle();
    case TControlId::ComComboBox1:
        return ComComboBox1.Handle();
    }
    throw std::out_of_range("TForm1 has no control " + std::to_string(static_cast<int>(control)));
}

bool TForm1::HasFocus(TControlId control) const {
    return ::GetFocus() == Control(control);
}

std::optional<TControlId> TForm1::FocusedControl() const {
    const HWND focus = ::GetFocus();
    return FindControl([&](TControlId control) { return Control(control) == focus; });
}

void TForm1::SetFocus(TControlId control) {
    ::SetFocus(Control(control));
}

void TForm1::SetEnabled(TControlId control, bool enabled) {
    const HWND window = Control(control);
    // A disabled control keeps the focus, where no key reaches anything: it goes on first.
    if (!enabled && ::GetFocus() == window)
        ::SetFocus(::GetNextDlgTabItem(FHandle, window, FALSE));
    ::EnableWindow(window, enabled ? TRUE : FALSE);
}

void TForm1::LayOut(int dpi) {
    FDpi = dpi;
    decltype(FFont) font(CreateDesignFont(dpi));
    for (const TControlDesign& design : Form1Design.Controls) {
        const RECT bounds = ToRect(ScaleToDpi(design.Bounds, dpi));
        switch (design.Id) {
        case TControlId::ComComboBox2:
            ComComboBox2.Place(bounds, font.get());
            break;
        case TControlId::ComComboBox1:
            ComComboBox1.Place(bounds, font.get());
            break;
        case TControlId::Button3:
        case TControlId::Memo1: {
            const HWND control = Control(design.Id);
            ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), FALSE);
            ::MoveWindow(control, bounds.left, bounds.top, bounds.right - bounds.left,
                         bounds.bottom - bounds.top, TRUE);
            break;
        }
        }
    }
    // The controls use the new font now; the old one may go.
    FFont = std::move(font);
}

LRESULT CALLBACK TForm1::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* form =
            static_cast<TForm1*>(reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams);
        form->FHandle = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<TForm1*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (form == nullptr)
        return ::DefWindowProcW(window, message, wParam, lParam);
    try {
        return form->HandleMessage(message, wParam, lParam);
    } catch (...) {
        ShowError(std::current_exception());
        return 0;
    }
}

LRESULT TForm1::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND:
        if (lParam != 0)
            Command(reinterpret_cast<HWND>(lParam), HIWORD(wParam));
        return 0;
    case WM_CLOSE:
        // During an upload the window stays until the upload has run to its end.
        if (FRules.CloseQuery())
            ::DestroyWindow(FHandle);
        return 0;
    case WM_DESTROY:
        if (Application != nullptr && Application->MainWindow == FHandle)
            ::PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY: {
        const HWND window = FHandle;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        FHandle = nullptr;
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    case WM_ACTIVATE:
        // As a dialog does: the focus comes back to the control that had it, else the first stop.
        if (LOWORD(wParam) == WA_INACTIVE) {
            const HWND focus = ::GetFocus();
            if (focus != nullptr && ::IsChild(FHandle, focus))
                FFocus = focus;
        } else if (HIWORD(wParam) == 0) { // not minimized
            const HWND focus = FFocus != nullptr && ::IsWindow(FFocus) && ::IsWindowEnabled(FFocus)
                                   ? FFocus
                                   : ::GetNextDlgTabItem(FHandle, nullptr, FALSE);
            ::SetFocus(focus);
        }
        return 0;
    case WM_DPICHANGED: {
        // Moved to a screen of another density: the design scaled to it, in the place and size
        // the system suggests.
        LayOut(HIWORD(wParam));
        const RECT& suggested = *reinterpret_cast<const RECT*>(lParam);
        ::SetWindowPos(FHandle, nullptr, suggested.left, suggested.top,
                       suggested.right - suggested.left, suggested.bottom - suggested.top,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_ERASEBKGND:
        if (FDoubleBuffered)
            return 1; // WM_PAINT paints the whole face at once
        break;
    case WM_PAINT:
        if (FDoubleBuffered) {
            Paint();
            return 0;
        }
        break;
    case WM_PRINTCLIENT: {
        // A themed control draws its parent's face behind its rounded corners through this.
        RECT client{};
        ::GetClientRect(FHandle, &client);
        ::FillRect(reinterpret_cast<HDC>(wParam), &client, ::GetSysColorBrush(COLOR_BTNFACE));
        return 0;
    }
    default:
        break;
    }
    return ::DefWindowProcW(FHandle, message, wParam, lParam);
}

void TForm1::Command(HWND control, int code) {
    if (control == Button3 && code == BN_CLICKED) {
        FRules.Button3Clicked(
            *Application, [this] { Button3Click(Button3); },
            [this] { ::PostMessageW(FHandle, WM_CLOSE, 0, 0); });
    } else if (control == ComComboBox1.Handle()) {
        Application->Guard([this, code] { ComComboBox1.Notify(code); });
    } else if (control == ComComboBox2.Handle()) {
        Application->Guard([this, code] { ComComboBox2.Notify(code); });
    }
}

void TForm1::Paint() {
    PAINTSTRUCT paint;
    const HDC screen = ::BeginPaint(FHandle, &paint);
    const RECT& area = paint.rcPaint;
    const int width = area.right - area.left, height = area.bottom - area.top;
    if (width > 0 && height > 0) {
        // The face is drawn off the screen and shown at once, so that no half-painted state
        // flickers.
        const HDC memory = ::CreateCompatibleDC(screen);
        const HBITMAP image = ::CreateCompatibleBitmap(screen, width, height);
        const HGDIOBJ old = ::SelectObject(memory, image);
        const RECT local{0, 0, width, height};
        ::FillRect(memory, &local, ::GetSysColorBrush(COLOR_BTNFACE));
        ::BitBlt(screen, area.left, area.top, width, height, memory, 0, 0, SRCCOPY);
        ::SelectObject(memory, old);
        ::DeleteObject(image);
        ::DeleteDC(memory);
    }
    ::EndPaint(FHandle, &paint);
}
