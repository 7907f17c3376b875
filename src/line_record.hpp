// The 82-byte record and the echo line that accompanies it.
#pragma once

#include <cstddef>
#include <string_view>

#include "split_line.hpp"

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

// Cuts each field to what its place in the record holds; true if any was cut.
bool cut_to_fields(line_fields& fields);

// Writes the whole record from zero: each field, cut to its place, then NULs.
void fill_record(line_record& record, const line_fields& fields);

inline constexpr std::string_view echo_arrow = " -> ";

// Longest echo line: both fields full, the arrow, and a line end of up to two bytes.
inline constexpr std::size_t max_echo_size = max_lead_text + echo_arrow.size() + max_last_word + 2;

// Writes "lead_text -> last_word" and the line end to out, which has room for
// max_echo_size bytes; returns the bytes written.
std::size_t format_echo(char* out, const line_fields& fields, std::string_view line_end);
