/*
 * Turns bytes, numbers and times into text of a set form and reads the time stamps back. The two
 * hexadecimal writers share one digit look-up, and UtcTimeOf takes apart the layout that
 * UtcTimestamp puts together, so a change to one format string needs the same change in the other.
 */
#include "Text.h"

#include <cmath>
#include <cstdio>

namespace {

char HexDigit(unsigned value, THexCase letters) {
    return (letters == THexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0x0F];
}

} // namespace

std::string HexText(std::span<const std::uint8_t> bytes, THexCase letters) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text += HexDigit(byte >> 4, letters);
        text += HexDigit(byte, letters);
    }
    return text;
}

std::string HexNumber(std::uint64_t value, std::size_t width, THexCase letters) {
    std::string text;
    // Digits go in from the right: 0x403 with width 4 gives 3, 0, 4 and then a padding 0. With
    // width 0 a zero value never enters the loop, hence the "0" below.
    for (; value != 0 || text.size() < width; value >>= 4)
        text.insert(text.begin(), HexDigit(static_cast<unsigned>(value), letters));
    return text.empty() ? "0" : text;
}

double RoundedSeconds(double seconds) {
    return std::round(seconds * 1000) / 1000;
}

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor rounds toward the past even before 1970, which keeps ms - day from being negative.
    const auto ms = floor<milliseconds>(when);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char text[32];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::optional<std::chrono::system_clock::time_point> UtcTimeOf(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    char zone = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms,
                    &zone) != 8 ||
        zone != 'Z' || y < 1970 || y > 2200 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
        s > 60 || ms < 0)
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                              day(static_cast<unsigned>(d))};
    // Catches what the ranges above leave open, such as month 13 or 30 February.
    if (!date.ok())
        return std::nullopt;
    // Second 60 passes the check above and carries over: 23:59:60.000 becomes 00:00:00.000 of the
    // next day.
    return sys_days(date) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}
