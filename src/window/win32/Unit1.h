// TForm1: the main window, drawn with native Win32 controls. The port and bit-rate selectors,
// "Send file", and the log of the last upload, placed as designed (Form1Design) and scaled to the
// density of the screen the window is on. Every upload runs inside Button3Click on this thread;
// the window's messages are served between the upload's reads.
#pragma once

#include "ComComboBox.h"
#include "Memo.h"
#include "OpenDialog.h"
#include "link/ComPort.h"
#include "link/Link.h"
#include "window/BusyButton.h"
#include "window/Form1Design.h"
#include "window/UploadRules.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <type_traits>

class TForm1 : private TForm1Controls {
public:
    // Builds the window from its design, hidden, the port list read with listPorts, then runs
    // FormCreate. Throws EReadError when the port list cannot be read, std::runtime_error when the
    // system refuses a window. Needs the TApplication, whose error box its handlers report to.
    explicit TForm1(const TPortLister& listPorts = EnumComPorts);
    ~TForm1();
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    TComPort ComPort1;
    TComComboBox ComComboBox2; // bit rate
    TOpenDialog OpenDialog1;
    HWND Button3 = nullptr;    // "Send file"
    TMemo Memo1;               // the log
    TComComboBox ComComboBox1; // port

    // Asks for an image and uploads it through ComPort1, logging into Memo1. Does nothing while
    // an upload runs. Throws EComPort when the port refuses an operation.
    void Button3Click(HWND Sender);
    // Sets the caption and the painting through an off-screen image.
    void FormCreate(HWND Sender);

    HWND Handle() const noexcept { return FHandle; }
    // Shows the window and makes it the active one.
    void Show();
    // True while Button3Click runs an upload.
    bool Uploading() const noexcept { return FRules.Uploading(); }
    // The pixels per inch the window is laid out for.
    int Dpi() const noexcept { return FDpi; }
    // The font of the window and its controls.
    HFONT Font() const noexcept { return FFont.get(); }

private:
    struct TDeleteFont {
        void operator()(HFONT font) const noexcept { ::DeleteObject(font); }
    };
    // Destroys the window, and with it its controls, on every path out of TForm1.
    struct TDestroyWindow {
        HWND& Window;
        ~TDestroyWindow() {
            if (Window != nullptr)
                ::DestroyWindow(Window);
        }
    };

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void Command(HWND control, int code);
    // The control of the design with the id control.
    HWND Control(TControlId control) const;
    // Places every control as designed, scaled to dpi, in a font made for dpi.
    void LayOut(int dpi);
    void Paint();

    bool HasFocus(TControlId control) const override;
    std::optional<TControlId> FocusedControl() const override;
    void SetFocus(TControlId control) override;
    void SetEnabled(TControlId control, bool enabled) override;

    TLink FLink;
    TUploadRules FRules;
    TBusyButton FBusyButton{*this};
    std::unique_ptr<std::remove_pointer_t<HFONT>, TDeleteFont> FFont;
    int FDpi = DesignDpi;
    bool FDoubleBuffered = false;
    HWND FFocus = nullptr; // the control that had the focus when the window was last left
    HWND FHandle = nullptr;
    // Last: the window goes first, while everything its messages use is still there.
    TDestroyWindow FDestroyWindow{FHandle};
};

// The main window while the application runs, else null.
extern TForm1* Form1;

// The font the window uses at dpi: the design's face ("MS Sans Serif") at the design's height,
// scaled, where the system has it at that height; else the system's successor of that face or
// its dialog face. The caller deletes it.
HFONT CreateDesignFont(int dpi);
