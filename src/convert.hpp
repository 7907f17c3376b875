// The per-line loop: every piece of input becomes one record and one echo line.
#pragma once

#include <cstdint>

#include "output_buffer.hpp"
#include "text_input.hpp"

struct conversion_counts {
    std::uint64_t records = 0;
    std::uint64_t cut = 0;  // records with a field cut to fit
};

// Converts the whole input. records and echoes may be the same buffer: then
// each record's bytes come before its echo line. Neither is flushed here.
conversion_counts convert_lines(text_input& in, output_buffer& records, output_buffer& echoes);
