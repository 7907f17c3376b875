// The text-input layer: reads a file in binary, in large blocks, and delivers
// it piece by piece as the platform's text mode would, the same everywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

// Longest piece, counting its line end as one byte: a longer line is
// delivered as several.
inline constexpr std::size_t max_piece = 81;

// Every piece lies in the block with at least this many readable bytes from
// its start, so that the splitter and the record can read it in whole chunks.
inline constexpr std::size_t piece_reach = 144;

// Room for the bytes that decide a piece, and what is read past them.
inline constexpr std::size_t min_block = max_piece + 1 + piece_reach;

struct text_input {
    int fd;
    std::span<char> block;  // at least min_block bytes; larger reads less often
    std::size_t begin = 0;  // the next piece starts here
    std::size_t end = 0;    // bytes read end here, or at the first Ctrl-Z
    std::size_t nul_at = 0; // the first NUL at or after begin, or end
    bool ended = false;     // end of file, a read error or Ctrl-Z: nothing more is read
    bool failed = false;    // a read error
    bool short_read = false; // the last read got less than it asked for: the next may wait
    // Called before a read that would wait for more input, so that what is
    // converted reaches the output meanwhile.
    void (*before_wait)(void* context) = nullptr;
    void* context = nullptr;
};

// Reads the next piece: a line up to and including its line end, LF or CR LF
// (one byte of the piece), but at most max_piece bytes; nothing from the first
// Ctrl-Z on. A piece is delivered as soon as the input holds all of it, with
// no wait for a full block. Gives the piece's text, the bytes before its line
// end and before its first NUL, or nothing at the end of the input. The text
// is valid until the next call, and piece_reach bytes from its start can be
// read.
std::optional<std::string_view> next_piece(text_input& in);

// The piece rules on bytes in memory, for next_piece and for blocks cut from a
// file: takes the piece at data + begin and moves begin past it. end is where
// the input ends, or at least max_piece + 1 bytes past begin; piece_reach
// bytes from begin must be readable. nul_at is the first NUL at or after
// begin, or end, and is found again once begin has passed it. Gives the
// piece's text, as next_piece does.
std::string_view take_piece(const char* data, std::size_t& begin, std::size_t end, std::size_t& nul_at);
