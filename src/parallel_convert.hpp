// Converting a large regular file on several threads: the input is cut into
// batches where pieces start afresh, each batch is converted on its own, and
// the outputs are written in input order, the bytes convert_lines gives.
// The parts: batch_cut (where), batch_round (converting one), batch_pipeline
// (the threads and their slots), round_writer (in order to the streams).
#pragma once

#include <cstdint>

#include "convert.hpp"
#include "output_stream.hpp"
#include "parallel_settings.hpp"
#include "text_input.hpp"

namespace linerec {

// Whether the input is a regular file of at least min_input bytes.
bool worth_converting_in_parallel(int fd, std::uint64_t min_input = program_min_input);

// convert_lines for the regular file that in reads, on several threads,
// reading it itself: the same records, echo lines and result as
// convert_lines gives. Falls back to convert_lines when no thread, or not
// the memory for them, can be had.
conversion_result convert_in_parallel(text_input& in, output_stream& records, output_stream& echoes,
                                      const parallel_settings& settings);

} // namespace linerec
