// Texts between UTF-8, which the link and the design use, and UTF-16, which Windows' W calls take.
#pragma once

#include <string>
#include <string_view>

// utf8 as UTF-16. A text that is not UTF-8 is taken in the ANSI code page, as a narrow Windows
// call would take it.
std::wstring Widen(std::string_view utf8);

// text as UTF-8.
std::string Narrow(std::wstring_view text);
