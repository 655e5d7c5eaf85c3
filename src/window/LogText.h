// The log's rule for text the user typed, whatever toolkit holds the text. Memo1 is a text box
// the user can type into, and the upload's log at once: text typed after the last line break
// stays a line of its own, so the next line the log appends starts after a break.
#pragma once

#include <string>
#include <string_view>

// How a log's text ends.
enum class TLogEnd {
    Empty,     // no text at all
    LineBreak, // after a line break, as every line the log appends ends
    TypedText  // in text after the last line break, which the user typed
};

// How text ends, whose lines end in lineBreak ("\n", "\r\n").
template <class TChar>
TLogEnd LogEnd(std::basic_string_view<TChar> text, std::basic_string_view<TChar> lineBreak) {
    if (text.empty())
        return TLogEnd::Empty;
    return text.ends_with(lineBreak) ? TLogEnd::LineBreak : TLogEnd::TypedText;
}

// What appending line adds at the end of a log that ends so: line and a line break, after a line
// break of its own where the log ends in typed text.
template <class TChar>
std::basic_string<TChar> AppendedText(TLogEnd end, std::basic_string_view<TChar> line,
                                      std::basic_string_view<TChar> lineBreak) {
    std::basic_string<TChar> added;
    if (end == TLogEnd::TypedText)
        added = lineBreak;
    added += line;
    added += lineBreak;
    return added;
}
