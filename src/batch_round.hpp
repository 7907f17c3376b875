// Converting one batch of the parallel path: its first round into the
// buffers of its slot, the rest of a batch that outgrows them straight into
// the streams, and a round passed on to the streams, records first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "convert.hpp"
#include "output_stream.hpp"

namespace linerec {

// How far converting a batch has come.
struct batch_cursor {
    std::size_t begin = 0;
    // As take_piece keeps it; none searched yet at first.
    std::size_t nul_at = std::numeric_limits<std::size_t>::max();
};

// What one round of a batch gave: the first into its slot's buffers, the
// rest of a batch that outgrew them straight into the streams (no bytes
// here then).
struct round_result {
    conversion_result counts;
    // For the records' stream: its records, and with one stream for both,
    // each record's echo line after it.
    std::size_t records_stream_bytes = 0;
    std::size_t echo_stream_bytes = 0;  // for the echo stream, when there is one
    bool first = false;                 // the batch's first round
    bool last = false;                  // the batch is converted
    std::uint64_t records_end = 0;      // the records' stream's queued() once it has the round
};

// The next max_pieces pieces of a batch of whole pieces, or those left, as
// convert_lines converts them, into the round's buffers (over_read.hpp's
// slot_layout); piece_reach bytes past the batch's end are readable. With
// shared, each record and then its echo line go to records.
round_result convert_round(std::span<const char> batch, batch_cursor& at, std::size_t max_pieces, char* records,
                           char* echoes, bool shared);

// The rest of a batch, as convert_lines converts it, into the streams.
round_result convert_rest(std::span<const char> batch, batch_cursor& at, output_stream& records, output_stream& echoes);

// Passes a first round on to the streams: its records, where they lie, and
// then its echo lines, copied, so that the echo blocks' marks count the
// round's records. Gives the records' queued() after them: the round's
// buffers are free once the stream has settled that.
std::uint64_t pass_to_streams(const round_result& r, const char* records_bytes, const char* echo_bytes,
                              output_stream& records, output_stream& echoes);

} // namespace linerec
