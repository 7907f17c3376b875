// The text-input layer: reads a file in binary, in large blocks, and delivers
// it as text-mode pieces, the same on every platform.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

// Longest piece: a longer line is delivered as several.
inline constexpr std::size_t max_piece = 81;

// Every piece lies in the block with at least this many readable bytes from
// its start, so that the splitter and the record can read it in whole words.
inline constexpr std::size_t piece_reach = 144;

inline constexpr std::size_t min_block = max_piece + piece_reach + 1;

struct text_input {
    std::FILE* file;
    std::span<char> block;  // at least min_block bytes; larger reads less often
    std::size_t begin = 0;  // delivered bytes end here
    std::size_t end = 0;    // translated bytes end here
    bool held_cr = false;   // a CR at block[end], waiting to see whether LF follows
    bool ended = false;     // end of file, a read error or Ctrl-Z: nothing more is read
    bool failed = false;    // a read error
    std::size_t nul_at = 0; // the first NUL at or after begin, or end
};

// Reads the next piece: bytes up to and including the next LF, at most
// max_piece, with CR LF read as LF and nothing from the first Ctrl-Z on.
// Gives the piece's text, which ends at its first NUL, if it has one; the
// rest of the piece is passed over. Nothing at the end of the input. The text
// is valid until the next call, and piece_reach bytes from its start can be read.
std::optional<std::string_view> next_piece(text_input& in);
