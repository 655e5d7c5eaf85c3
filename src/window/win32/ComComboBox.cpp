#include "ComComboBox.h"

#include "WideText.h"

#include <commctrl.h>

#include <stdexcept>

namespace {

constexpr int VisibleItems = 8; // items the dropped-down list shows before it scrolls

} // namespace

void TComComboBox::Create(HWND parent, int id, const char* name) {
    FHandle = ::CreateWindowExW(
        0, L"COMBOBOX", L"",
        WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | WS_VSCROLL | CBS_DROPDOWNLIST, 0, 0, 0, 0,
        parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
        reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(parent, GWLP_HINSTANCE)), nullptr);
    if (FHandle == nullptr)
        throw std::runtime_error(std::string("Cannot create ") + name);
    ::SendMessageW(FHandle, CB_SETMINVISIBLE, VisibleItems, 0);
}

void TComComboBox::Bind(TControlId control, TComPort& port, const TPortLister& lister) {
    BindSelector(FSelector, control, port, lister);
    ShowItems();
}

void TComComboBox::ApplySettings() {
    FSelector.Select(ItemIndex());
    FSelector.ApplySettings();
}

void TComComboBox::Notify(int code) {
    switch (code) {
    case CBN_DROPDOWN:
        // Sent before the list shows: refilling it now changes what it shows, and writes
        // nothing into the port.
        if (FSelector.ReadPortsAgain())
            ShowItems();
        break;
    case CBN_SELENDOK:
        // A choice confirmed in the dropped-down list, or made with the keys on the closed one.
        FSelector.Choose(ItemIndex());
        break;
    case CBN_SELCHANGE:
        // While the list is down, moving through it is no choice yet (CBN_SELENDOK follows);
        // on the closed list it is.
        if (!::SendMessageW(FHandle, CB_GETDROPPEDSTATE, 0, 0))
            FSelector.Choose(ItemIndex());
        break;
    case CBN_SELENDCANCEL:
        // The list closed without a choice: it shows the chosen item again.
        ::SendMessageW(FHandle, CB_SETCURSEL, static_cast<WPARAM>(FSelector.ItemIndex()), 0);
        break;
    default:
        break;
    }
}

std::vector<std::string> TComComboBox::Items() const {
    std::vector<std::string> items;
    const auto count = ::SendMessageW(FHandle, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const auto length = ::SendMessageW(FHandle, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        std::wstring text(static_cast<std::size_t>(length < 0 ? 0 : length) + 1, L'\0');
        ::SendMessageW(FHandle, CB_GETLBTEXT, static_cast<WPARAM>(i),
                       reinterpret_cast<LPARAM>(text.data()));
        text.resize(static_cast<std::size_t>(length < 0 ? 0 : length));
        items.push_back(Narrow(text));
    }
    return items;
}

int TComComboBox::ItemIndex() const noexcept {
    return static_cast<int>(::SendMessageW(FHandle, CB_GETCURSEL, 0, 0));
}

void TComComboBox::ShowItems() {
    ::SendMessageW(FHandle, CB_RESETCONTENT, 0, 0);
    for (const std::string& item : FSelector.Items())
        ::SendMessageW(FHandle, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(item).c_str()));
    ::SendMessageW(FHandle, CB_SETCURSEL, static_cast<WPARAM>(FSelector.ItemIndex()), 0);
}

void TComComboBox::Place(const RECT& bounds, HFONT font) {
    ::SendMessageW(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    const int height = bounds.bottom - bounds.top;
    // A combo box's own height includes the list it drops down.
    const auto item = ::SendMessageW(FHandle, CB_GETITEMHEIGHT, 0, 0);
    ::MoveWindow(FHandle, bounds.left, bounds.top, bounds.right - bounds.left,
                 height + static_cast<int>(item) * VisibleItems + 2, TRUE);
    // The closed list is as high as its selection field and frame, and the font sets the field's
    // height: it is made as high as the design asks for. The height the field is given and the
    // one it reports may differ by a fixed amount, so it is corrected by what the list measures.
    auto request = ::SendMessageW(FHandle, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        RECT closed{};
        ::GetWindowRect(FHandle, &closed);
        const int difference = height - (closed.bottom - closed.top);
        if (difference == 0 || request + difference <= 0)
            break;
        request += difference;
        ::SendMessageW(FHandle, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), request);
    }
}
