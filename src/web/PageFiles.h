// The files of the station's page, built into the program (page/): the page needs nothing from
// elsewhere, since line networks are closed.
#pragma once

#include <span>
#include <string_view>

struct TPageFile {
    std::string_view Path; // as requested: "/", "/station.js", ...
    std::string_view ContentType;
    std::string_view Body;
};

std::span<const TPageFile> PageFiles();
