// The line splitter: a piece of input into its lead text and last word.
#pragma once

#include <string_view>

namespace linerec {

struct line_fields {
    std::string_view lead_text;
    std::string_view last_word;
};

// Splits the text of a piece, at most max_piece bytes, with split_reach
// readable bytes from its start. The last word is the final run of
// non-whitespace bytes; the lead text is everything before the whitespace
// run that precedes it. Whitespace is exactly tab, LF, VT, FF, CR and space;
// no locale is consulted, and every other byte is part of a word. Both
// results view bytes of the text; either may be empty (a single word has no
// lead text, a blank line has neither).
line_fields split_line(std::string_view text);

} // namespace linerec
