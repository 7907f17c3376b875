// The line splitter: a piece of input into its lead text and last word.
#pragma once

#include <cstddef>
#include <string_view>

struct line_fields {
    std::string_view lead_text;
    std::string_view last_word;
};

// split_line reads text sixteen bytes at a time, at least 32 of them: the
// split_reach bytes from its start must be readable, whatever its size.
inline constexpr std::size_t split_reach = 96;

// Splits the text of a piece, at most 81 bytes. The last word is the final
// run of non-whitespace bytes; the lead text is everything before the
// whitespace run that precedes it. Whitespace is exactly tab, LF, VT, FF, CR
// and space; no locale is consulted, and every other byte is part of a word.
// Both results view bytes of the text; either may be empty (a single word has
// no lead text, a blank line has neither).
line_fields split_line(std::string_view text);
