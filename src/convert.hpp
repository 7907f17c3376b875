// The run: every piece of input becomes one record and one echo line,
// converted a block at a time and written by the thread that converted it.
#pragma once

#include <cstdint>
#include <span>

#include "piece_reader.hpp"

namespace linerec {

// Where the records and the echo lines go.
struct run_outputs {
    int records_fd;
    // -1: the echo lines go with the records, each after its record.
    int echo_fd = -1;
    // After a failed write of records, the file is cut back to its last
    // whole unit of this many bytes; 0: never cut.
    std::size_t whole_units = 0;
    // A stop waits while records are written: they go to a regular file,
    // where a cut record would stay.
    bool stops_wait_for_records = false;
    // A second worker would have nothing to overlap: every output is a
    // character device (the null device, a terminal), whose writes take no
    // time, or the process runs on one CPU.
    bool one_worker = false;
};

// One worker's room for a block: its records, and its echo lines. With the
// echo lines going with the records, all go into records and echo is unused.
// Each holds one record, or one echo line's echo_reach, at least (both in
// records when they share it).
struct block_space {
    std::span<char> records;
    std::span<char> echo;
};

struct conversion_result {
    std::uint64_t records = 0;
    std::uint64_t cut = 0;        // records with a field cut to fit
    bool read_failed = false;     // the input ended at a failed read
    bool records_failed = false;  // a write of records failed: the run stopped there
    bool echo_failed = false;     // a write of echo lines failed: the echo stopped there
};

// Converts the input until it ends or a write of records fails, and writes
// out everything. Two workers take turns, each with one of spaces: while
// one writes the block it converted, the other converts the next. A run
// that fits one block, or that gets no second thread, has one worker. A
// failed echo stops only the echo.
conversion_result convert_lines(piece_reader& in, const run_outputs& out, std::span<const block_space, 2> spaces);

} // namespace linerec
