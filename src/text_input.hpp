// The text-input layer: reads a file in binary, in large blocks, and delivers
// it as text-mode pieces, the same on every platform.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>

// Longest piece: a longer line is delivered as several.
inline constexpr std::size_t max_piece = 81;

struct text_input {
    std::FILE* file;
    std::span<char> block;  // more than max_piece bytes; larger reads less often
    std::size_t begin = 0;  // delivered bytes end here
    std::size_t end = 0;    // translated bytes end here
    bool held_cr = false;   // a CR at block[end], waiting to see whether LF follows
    bool ended = false;     // end of file, a read error or Ctrl-Z: nothing more is read
    bool failed = false;    // a read error
};

// The next piece: bytes up to and including the next LF, at most max_piece,
// with CR LF read as LF and nothing delivered from the first Ctrl-Z on.
// Empty at the end of the input. Valid until the next call.
std::string_view next_piece(text_input& in);
