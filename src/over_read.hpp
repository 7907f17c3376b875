// How far past its data each sixteen-byte function reads or writes, and why
// that is safe: every rule of the hot path's memory use, in one place.
//
// The splitter, the line-end search and the record read whole chunks, so a
// piece takes a fixed number of moves whatever its size; the bytes past a
// text's end that they read are masked off or never looked at, and those
// they write are overwritten or lie past what is handed on. Each reach below
// is the bytes from the start of the function's data that must be readable
// (or writable); the static_asserts tie them to the buffer slack that makes
// them so. Changing a function's reads means changing its reach here.
#pragma once

#include <cstddef>

#include "line_record.hpp"
#include "platform.hpp"
#include "piece_reader.hpp"

namespace linerec {

constexpr std::size_t whole_chunks(std::size_t bytes)
{
    return (bytes + 15) / 16 * 16;
}

// split_line(text): two chunks always, then one more for every sixteen
// bytes of the text, so at most a piece rounded up to chunks.
inline constexpr std::size_t split_reach = 96;
static_assert(split_reach >= whole_chunks(max_piece) && split_reach >= 32);

// The line-end search in piece_reader.cpp: two chunks always, then whole
// chunks up to the piece's window, a piece and one byte for a CR LF pair.
inline constexpr std::size_t line_end_reach = 96;
static_assert(line_end_reach >= whole_chunks(piece_window) && line_end_reach >= 32);

// fill_record and format_echo read each field's text in whole chunks from
// its start: at most a last word rounded up to chunks.
inline constexpr std::size_t field_reach = 64;
static_assert(field_reach >= whole_chunks(max_last_word) && field_reach >= whole_chunks(sizeof(line_record::last_word)));
// format_echo copies the lead text in whole chunks, however long the field.
inline constexpr std::size_t lead_text_reach = whole_chunks(max_lead_text);
static_assert(field_reach >= lead_text_reach);

// next_piece: every piece it delivers has this many readable bytes from its
// start. Its lead text starts there and its last word at most max_piece - 1
// bytes in, so the splitter, the search and both fields' reads stay inside.
inline constexpr std::size_t piece_reach = 144;
static_assert(piece_reach >= split_reach && piece_reach >= line_end_reach);
static_assert(piece_reach >= max_piece - 1 + field_reach);

// The text input reads no further than piece_reach short of its buffer's end,
// so every byte a piece's reach covers lies in the buffer (read or not, it is
// the buffer's own). It needs room for a piece's window besides.
inline constexpr std::size_t min_buffer = piece_window + piece_reach;

// format_echo writes whole chunks: the lead text's, then the last word's
// at most field_reach from after the arrow; what lands past the line is
// never handed on. An output block must have this much room for a line.
inline constexpr std::size_t echo_reach = max_lead_text + echo_arrow.size() + field_reach;
static_assert(echo_reach >= max_echo_size && echo_reach >= lead_text_reach);

// The masks in line_record.cpp are 64 bytes of 0xFF and 64 of 0x00; a field's
// mask is read at 64 less its text's size, for at most the field's size.
inline constexpr std::size_t mask_size = 128;
static_assert(64 + sizeof(line_record::lead_text) <= mask_size && 64 + sizeof(line_record::last_word) <= mask_size);

} // namespace linerec
