/*
 * Turns one batch into bytes in memory, then hands those bytes to the streams. convert_round
 * touches no stream; the sizes it returns tell pass_to_streams how much of the same two buffers to
 * take. Its shared flag must match whether pass_to_streams gets one stream twice, or echo lines
 * are lost.
 */
#include "batch_round.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "line_record.hpp"
#include "over_read.hpp"
#include "text_input.hpp"

namespace linerec {

namespace {

// Copies whole lines into the stream, each of them at most longest bytes.
void put_lines(output_stream& out, const char* data, std::size_t size, std::size_t longest)
{
    assert(size == 0 || data[size - 1] == '\n');
    while (size != 0) {
        char* at = out.room(longest);
        std::size_t step = std::min(size, out.room_left());
        // Backs up to the last line end that fits: with room for 10 bytes and lines of 4, step
        // goes from 10 to 8. Room for a longest line means one is found.
        while (data[step - 1] != '\n')
            --step;
        std::memcpy(at, data, step);
        out.wrote(step);
        data += step;
        size -= step;
    }
}

} // namespace

round_result convert_round(std::span<const char> batch, std::size_t max_pieces, char* records, char* echoes,
                           bool shared)
{
    round_result r;
    char* record = records;
    char* echo = shared ? nullptr : echoes;
    std::size_t begin = 0;
    std::size_t nul_at = first_nul(batch.data(), 0, batch.size());
    // The bound keeps the buffers whole even if the cut were wrong.
    while (begin < batch.size() && r.counts.records < max_pieces) {
        const line_fields fields = piece_fields(take_piece(batch.data(), begin, batch.size(), nul_at), r.counts.cut);
        // The record before its echo line, as convert_pieces has them.
        fill_record(record, fields);
        // Without shared, three pieces end at 3 * 82 = 246 bytes; with it, echo lines of varying
        // length lie between the records.
        record += record_size;
        if (shared)
            record += format_echo(record, fields);
        else
            echo += format_echo(echo, fields);
        ++r.counts.records;
    }
    assert(begin == batch.size());
    r.records_stream_bytes = static_cast<std::size_t>(record - records);
    r.echo_stream_bytes = shared ? 0 : static_cast<std::size_t>(echo - echoes);
    return r;
}

std::uint64_t pass_to_streams(const round_result& r, const char* records_bytes, const char* echo_bytes,
                              output_stream& records, output_stream& echoes)
{
    records.queue_in_place({records_bytes, r.records_stream_bytes});
    if (&echoes != &records)
        put_lines(echoes, echo_bytes, r.echo_stream_bytes, max_echo_size);
    return records.queued();
}

} // namespace linerec
