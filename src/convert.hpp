// The per-piece loop: every piece of input becomes one record and one echo line.
#pragma once

#include <cstdint>

#include "output_stream.hpp"
#include "text_input.hpp"

namespace linerec {

struct conversion_result {
    std::uint64_t records = 0;
    std::uint64_t cut = 0;       // records with a field cut to fit
    bool read_failed = false;    // the input ended at a failed read
};

// Converts the input until it ends or a record cannot be written. records
// and echoes may be the same stream: then each record's bytes come before
// its echo line. A failed echo stream only stops the echo. Neither stream is
// written out here: the input does that before it waits, and the caller at
// the end.
conversion_result convert_lines(text_input& in, output_stream& records, output_stream& echoes);

} // namespace linerec
