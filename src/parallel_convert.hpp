// Converting a large regular file on several threads: the input is cut into
// batches where pieces start afresh, each batch is converted on its own, and
// the outputs are written in input order, the bytes convert_lines gives.
// The parts: batch_cut (where), batch_round (converting one), batch_pipeline
// (the threads and their slots), round_writer (in order to the streams).
#pragma once

#include <chrono>
#include <cstdint>

#include "convert.hpp"
#include "output_stream.hpp"
#include "parallel_settings.hpp"
#include "text_input.hpp"

namespace linerec {

// Whether the input is a regular file with at least min_input bytes from
// the offset from on.
bool worth_converting_in_parallel(int fd, std::uint64_t from, std::uint64_t min_input = program_min_input);

// The streams' pace over a window of time.
struct window_pace {
    std::chrono::steady_clock::duration time{};
    std::uint64_t queued = 0;  // records' bytes the converter queued
    stream_pace records, echoes;
};

enum class limiter {
    outputs,           // the converter waited for them, or kept them busy
    converter,         // the records' writer takes half the converter's time a byte, or less
    converter_by_far,  // a quarter, or less
};

// What limited the run over a window: the converter when it hardly ever
// waited for a free block, in either stream, and the records' writer took
// much less time a byte to write them than the converter took to make them.
limiter what_limited(const window_pace& w);

// One window as the one-thread run weighs it.
struct window_finding {
    limiter found;                // what_limited over the window
    std::uint64_t window;         // 1 for the first, which holds the writers' start
    std::uint64_t queued_before;  // records' bytes queued before it
};

// Whether the rest of the input goes to converting threads after this
// window, so that a moment's stall is not taken for the run's pace: the
// converter by far, in any window but the first; the converter, in two
// windows in a row once ring bytes of records have been queued, the
// records' ring filled once (until then the converter's first touch of
// each of its pages slows it by up to half). limited_last carries from one
// window to the next.
bool hand_on_after(const window_finding& w, std::size_t ring, bool& limited_last);

// convert_lines, on one thread while that keeps the outputs busy; once the
// converter is what the outputs wait for, and a large regular file has
// enough left, the rest goes to convert_in_parallel with the settings that
// settings_now gives then. The same records, echo lines and result as
// convert_lines gives.
conversion_result convert_input(text_input& in, output_stream& records, output_stream& echoes,
                                parallel_settings (*settings_now)() = program_settings);

// convert_lines for the rest of the regular file that in reads, from its
// offset on, on several threads, reading it itself: the same records, echo
// lines and result as convert_lines gives. Falls back to convert_lines when
// no thread, or not the memory for them, can be had.
conversion_result convert_in_parallel(text_input& in, output_stream& records, output_stream& echoes,
                                      const parallel_settings& settings);

} // namespace linerec
