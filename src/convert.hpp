// The per-piece loop: every piece of input becomes one record and one echo line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "output_stream.hpp"
#include "text_input.hpp"

namespace linerec {

struct conversion_result {
    std::uint64_t records = 0;
    std::uint64_t cut = 0;       // records with a field cut to fit
    bool input_ended = false;    // the input was read to its end, a Ctrl-Z or a failed read
    bool read_failed = false;    // the input ended at a failed read
};

// One piece's record and echo line, the steps every path takes: the record
// at record (record_size bytes), then its echo line at echo (echo_reach
// bytes at most), which may be record + record_size. Gives the echo line's
// size; counts a record with a field cut in cut.
std::size_t convert_piece(std::string_view text, char* record, char* echo, std::uint64_t& cut);

// Converts the input until it ends or a record cannot be written. records
// and echoes may be the same stream: then each record's bytes come before
// its echo line. A failed echo stream only stops the echo. Neither stream is
// written out here: the input does that before it waits, and the caller at
// the end.
conversion_result convert_lines(text_input& in, output_stream& records, output_stream& echoes);

} // namespace linerec
