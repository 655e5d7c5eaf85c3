// TMemo: the window's multi-line text box, a native EDIT control, which is also the upload's log.
// The user can type into it as into any text box; the log operations work on whatever text it
// holds then.
#pragma once

#include "link/Link.h"

#include <windows.h>

#include <string>
#include <vector>

class TMemo : public TLinkLog {
public:
    // Makes the empty box as a child of parent with the control id id: long lines wrap at its
    // width, no scroll bars, Tab moves on to the next control. Throws std::runtime_error when the
    // system refuses.
    void Create(HWND parent, int id);
    HWND Handle() const noexcept { return FHandle; }

    // The text as UTF-8 lines: every line break ends a line, and the text after the last break is
    // a line only when it is not empty (so "a\r\n" is one line, "\r\n" one empty line).
    std::vector<std::string> Lines() const;

    void Clear() override;
    void Append(const std::string& line) override;
    void ReplaceLast(const std::string& line) override;

private:
    std::wstring Text() const;
    // Puts the caret at the end of the text and scrolls it into view, as a log on screen keeps
    // its newest line in view.
    void ShowEnd();

    HWND FHandle = nullptr;
};
