// How the parallel path is sized: its threads, slices, rounds and slots.
#pragma once

#include <cstddef>
#include <cstdint>

namespace linerec {

// Less of a file than this left is converted on one thread: starting the
// converting threads would cost about what they could gain.
inline constexpr std::uint64_t program_min_input = 1 << 20;

// Records' blocks in a window over which the streams' pace is judged: half
// a ring of the program's streams.
inline constexpr std::uint64_t window_blocks = 4;

struct parallel_settings {
    std::size_t threads = 1;     // converting threads at most, which also read; 0: convert_lines
    std::size_t slice_size = 0;  // bytes of the file a batch starts from; more than max_piece
    std::size_t max_pieces = 0;  // pieces a batch holds at most: its round's buffers
    std::size_t batches = 2;     // slots, so batches in flight: read, converted or written out; at least 2
};

// The program's settings, from the benchmark's measurements: see
// docs/design.md. The threads fit the CPUs the process may use.
parallel_settings program_settings();

// The batches in flight that the program gives so many converting threads.
std::size_t batches_in_flight(std::size_t threads);

} // namespace linerec
