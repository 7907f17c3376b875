// The 82-byte record and the echo line that accompanies it.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform.hpp"
#include "split_line.hpp"

namespace linerec {

// Each field holds its text, a NUL, and zeros to its end; no padding, no
// header, the same bytes on every platform.
struct line_record {
    char lead_text[31];
    char last_word[51];
};

static_assert(sizeof(line_record) == 82);
static_assert(offsetof(line_record, lead_text) == 0);
static_assert(offsetof(line_record, last_word) == 31);

inline constexpr std::size_t record_size = sizeof(line_record);
inline constexpr std::size_t max_lead_text = sizeof(line_record::lead_text) - 1;
inline constexpr std::size_t max_last_word = sizeof(line_record::last_word) - 1;

inline constexpr std::string_view echo_arrow = " -> ";

// Longest echo line: both fields full, the arrow and the line end.
inline constexpr std::size_t max_echo_size = max_lead_text + echo_arrow.size() + max_last_word + line_end.size();

// Cuts each field to what its place in the record holds; true if any was cut.
bool fit_to_record(line_fields& fields);

// Writes all record_size bytes of a record at out: each field's text, then
// NULs to the field's end. A text too long for its field is cut here too, so
// that nothing lands outside its place. Reads field_reach bytes from each
// text's start.
void fill_record(char* out, const line_fields& fields);

// Writes "lead_text -> last_word" and the platform's line end at out, from
// fields that fit; gives the line's size. Writes echo_reach bytes at most.
std::size_t format_echo(char* out, const line_fields& fields);

} // namespace linerec
