// What a terminal shows after the given output: carriage return, line feed, cursor up
// (ESC [ n A) and erase to the end of the screen (ESC [ J), which is all kivo-flash sends.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> Screen(const std::string& output) {
    std::vector<std::string> rows{""};
    std::size_t row = 0, column = 0;
    for (std::size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
            std::size_t end = i + 2;
            int count = 0;
            while (end < output.size() && output[end] >= '0' && output[end] <= '9')
                count = count * 10 + (output[end++] - '0');
            if (end >= output.size())
                break;
            if (output[end] == 'A')
                row -= std::min<std::size_t>(row, count == 0 ? 1 : static_cast<std::size_t>(count));
            else if (output[end] == 'J') {
                rows.resize(row + 1);
                rows[row].resize(std::min(rows[row].size(), column));
            } else {
                rows[row] += "<unknown escape>";
            }
            i = end;
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            column = 0;
            if (++row == rows.size())
                rows.emplace_back();
        } else {
            std::string& text = rows[row];
            if (text.size() <= column)
                text.resize(column + 1, ' ');
            text[column++] = c;
        }
    }
    if (rows.back().empty())
        rows.pop_back();
    return rows;
}
