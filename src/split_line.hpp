// The line splitter: a piece of input into its lead text and last word.
#pragma once

#include <string_view>

struct line_fields {
    std::string_view lead_text;
    std::string_view last_word;
};

// Whitespace is exactly tab, LF, VT, FF, CR and space; no locale is consulted.
bool is_whitespace(unsigned char byte);

// The last word is the final run of non-whitespace bytes; the lead text is
// everything before the whitespace run that precedes it. The piece counts only
// up to its first NUL. Both results view bytes of the piece; either may be
// empty (a single word has no lead text, a blank line has neither).
line_fields split_line(std::string_view piece);
