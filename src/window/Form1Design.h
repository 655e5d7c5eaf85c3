// TForm1 as designed, whatever toolkit draws it: the window's place, size, captions and font,
// each control's class, place, size, caption and tab position, the file chooser's filter, and
// where the window goes on a screen. Values are pixels at 96 pixels per inch; a front end on a
// denser screen scales them (ScaleToDpi).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TDesignRect {
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    friend bool operator==(const TDesignRect&, const TDesignRect&) = default;
};

struct TDesignPoint {
    int X = 0;
    int Y = 0;
    friend bool operator==(const TDesignPoint&, const TDesignPoint&) = default;
};

// TForm1's controls, in the order TForm1 declares them. A front end finds its control for an id
// with a switch over every id, so that a control missing there, or renamed here, fails to compile.
enum class TControlId { ComComboBox2, Button3, Memo1, ComComboBox1 };

// What a control is, in any toolkit.
enum class TControlKind {
    DropDownList, // a list to choose from that cannot be typed into
    Button,
    Memo // a multi-line text box: typed into, long lines wrap, no scroll bars
};

// Which setting of ComPort1 a selector shows and sets.
enum TComProperty { cpNone, cpPort, cpBaudRate };

struct TControlDesign {
    TControlId Id;
    const char* Name;      // "ComComboBox1"
    const char* ClassName; // "TComComboBox"
    TControlKind Kind;
    TDesignRect Bounds;  // in the window's client area
    const char* Caption; // "" for a control that shows none
    int TabOrder;        // 0 is the first stop
    // A selector's binding to ComPort1: its setting, and whether every choice of the user is
    // written into the port at once. cpNone for every other control.
    TComProperty ComProperty;
    bool AutoApply;
};

struct TFormDesign {
    // The outer bounds, frame and caption included: where the window is shown.
    TDesignRect Bounds;
    const char* Caption; // replaced by FormCaption() when the window is created
    const char* FontName;
    int FontHeight; // negative: the characters' height in pixels, without the leading
    // In the order TForm1 declares them.
    std::array<TControlDesign, 4> Controls;
};

inline constexpr int DesignDpi = 96;

// A control a row: clang-format would give every value a line of its own.
// clang-format off
inline constexpr TFormDesign Form1Design{
    {728, 107, 268, 244},
    "Kivo bootloader v2",
    "MS Sans Serif",
    -11,
    {{
        {TControlId::ComComboBox2, "ComComboBox2", "TComComboBox", TControlKind::DropDownList,
         {80, 8, 73, 21}, "", 0, cpBaudRate, true},
        {TControlId::Button3, "Button3", "TButton", TControlKind::Button,
         {160, 8, 89, 25}, "Send file", 1, cpNone, false},
        {TControlId::Memo1, "Memo1", "TMemo", TControlKind::Memo,
         {8, 40, 241, 169}, "", 2, cpNone, false},
        {TControlId::ComComboBox1, "ComComboBox1", "TComComboBox", TControlKind::DropDownList,
         {8, 8, 65, 21}, "", 3, cpPort, true},
    }}};
// clang-format on

// Each control sits at the index of its id, which ControlDesign(TControlId) relies on.
static_assert([] {
    for (std::size_t i = 0; i < Form1Design.Controls.size(); ++i)
        if (Form1Design.Controls[i].Id != static_cast<TControlId>(i))
            return false;
    return true;
}());

// The design of control.
constexpr const TControlDesign& ControlDesign(TControlId control) {
    return Form1Design.Controls.at(static_cast<std::size_t>(control));
}

// The control called name in Form1Design. Throws std::out_of_range for a name it lacks.
const TControlDesign& ControlDesign(std::string_view name);

// The first control, in the design's order, for which isIt(id) holds; nullopt for none. A front
// end finds the id of one of its own controls so.
template <class TPredicate> std::optional<TControlId> FindControl(TPredicate isIt) {
    for (const TControlDesign& control : Form1Design.Controls)
        if (isIt(control.Id))
            return control.Id;
    return std::nullopt;
}

// The controls in the order Tab visits them.
std::vector<const TControlDesign*> TabOrder();

// The application's title: the taskbar text and the caption of every error box.
inline constexpr const char* ApplicationTitle = "Kivo bootloader";

// The window's caption once created: "Kivo Firmware Loader " and the version.
std::string FormCaption();

// OpenDialog1's entries as "Description|patterns|...", several patterns separated by ";".
inline constexpr const char* OpenDialog1Filter = "Kivo bootloader file (*.kbf)|*.kbf|All files|*";
// The entry OpenDialog1 shows first, counted from 0.
inline constexpr int OpenDialog1FilterIndex = 0;

struct TFilterEntry {
    std::string Description; // "Kivo bootloader file (*.kbf)"
    std::string Patterns;    // "*.kbf", or "*.kbf;*.bin"
    friend bool operator==(const TFilterEntry&, const TFilterEntry&) = default;
};

// The entries of a filter written as OpenDialog1Filter is; a description without patterns
// after it is left out.
std::vector<TFilterEntry> FilterEntries(std::string_view filter);

// Where a window whose frame is designed at frame goes in area (a screen's free area): at the
// design position when the frame fits there, else moved just far enough to fit; at area's
// top-left corner when the frame is larger than area, so that its caption stays in reach.
TDesignPoint PlaceInside(const TDesignRect& frame, const TDesignRect& area);

// A design value (a position or a size) on a screen of dpi pixels per inch, rounded to the
// nearest pixel.
int ScaleToDpi(int value, int dpi);
// Every value of rect scaled so.
TDesignRect ScaleToDpi(const TDesignRect& rect, int dpi);
