// Converting one batch of the parallel path into the buffers of its round,
// and passing a round on to the streams, records first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "convert.hpp"
#include "output_stream.hpp"

namespace linerec {

// What one batch gave.
struct round_result {
    conversion_result counts;
    // For the records' stream: its records, and with one stream for both,
    // each record's echo line after it.
    std::size_t records_stream_bytes = 0;
    std::size_t echo_stream_bytes = 0;  // for the echo stream, when there is one
};

// Converts a batch of at most max_pieces whole pieces (pieces_end), as
// convert_lines converts them, into a round's buffers (over_read.hpp's
// round_layout); piece_reach bytes past the batch's end are readable. With
// shared, each record and then its echo line go to records.
round_result convert_round(std::span<const char> batch, std::size_t max_pieces, char* records, char* echoes,
                           bool shared);

// Passes a round on to the streams: its records, where they lie, and then
// its echo lines, copied, so that the echo blocks' marks count the round's
// records. Gives the records' queued() after them: the round's buffers are
// free once the stream has settled that.
std::uint64_t pass_to_streams(const round_result& r, const char* records_bytes, const char* echo_bytes,
                              output_stream& records, output_stream& echoes);

} // namespace linerec
