// Converting a large regular file on several threads: the input is cut into
// blocks where pieces start afresh, each block is converted on its own, and
// the outputs are written in input order, the bytes convert_lines gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "convert.hpp"
#include "output_stream.hpp"
#include "text_input.hpp"

namespace linerec {

// Smaller files are converted on one thread, with no thread of their own.
inline constexpr std::uint64_t program_min_input = 4 << 20;

struct parallel_settings {
    std::size_t threads = 1;     // converting threads, which also read; 0: convert_lines
    std::size_t block_size = 0;  // bytes of the file a block starts from; more than max_piece
    std::size_t max_pieces = 0;  // pieces of a block converted into its own buffers; the rest go straight to the streams
    std::size_t blocks = 2;      // blocks in flight: read, converted or written out; at least 2
};

// The program's settings, from the benchmark's measurements: see docs/design.md.
parallel_settings program_settings();

// The blocks in flight that the program gives so many converting threads.
std::size_t blocks_in_flight(std::size_t threads);

// Whether the input is a regular file of at least min_input bytes.
bool worth_converting_in_parallel(int fd, std::uint64_t min_input = program_min_input);

// Where the block at bytes, which starts where a piece starts, ends: all of
// it when the input ends there; otherwise just after its last LF, or, in a
// line that has no LF in the block, at a piece boundary counted from the
// line's start, never between a CR and an LF after it. What is left after
// it is less than a piece. Without the end of the input, bytes must hold
// more than max_piece bytes.
std::size_t block_end(std::span<const char> bytes, bool input_ended);

// convert_lines for the regular file that in reads, on several threads,
// reading it itself: the same records, echo lines and result as
// convert_lines gives. Falls back to convert_lines when no thread, or not
// the memory for them, can be had.
conversion_result convert_in_parallel(text_input& in, output_stream& records, output_stream& echoes,
                                      const parallel_settings& settings);

} // namespace linerec
