// The per-piece loop: every piece of input becomes one record and one echo line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "line_record.hpp"
#include "output_stream.hpp"
#include "over_read.hpp"
#include "split_line.hpp"
#include "text_input.hpp"

namespace linerec {

struct conversion_result {
    std::uint64_t records = 0;
    std::uint64_t cut = 0;       // records with a field cut to fit
    bool input_ended = false;    // the input was read to its end, a Ctrl-Z or a failed read
    bool read_failed = false;    // the input ended at a failed read
};

// A piece's two fields, cut to fit their record: the steps every path
// takes before it writes the record and then its echo line. Counts a record
// with a field cut in cut.
line_fields piece_fields(std::string_view text, std::uint64_t& cut);

// Converts the pieces that next() gives, until it gives none or a record
// cannot be written, into the streams: the loop of every path that writes
// into them. Each piece's text has piece_reach readable bytes.
template <class Next>
conversion_result convert_pieces(Next next, output_stream& records, output_stream& echoes)
{
    conversion_result counts;
    while (!records.failed()) {
        const std::optional<std::string_view> text = next();
        if (!text)
            break;
        const line_fields fields = piece_fields(*text, counts.cut);
        // The record is in its stream before its echo line is: with one
        // stream for both it comes first, and an echo block's mark counts it.
        fill_record(records.room(record_size), fields);
        records.wrote(record_size);
        echoes.wrote(format_echo(echoes.room(echo_reach), fields));
        ++counts.records;
    }
    return counts;
}

// Converts the input until it ends or a record cannot be written. records
// and echoes may be the same stream: then each record's bytes come before
// its echo line. A failed echo stream only stops the echo. Neither stream is
// written out here: the input does that before it waits, and the caller at
// the end.
conversion_result convert_lines(text_input& in, output_stream& records, output_stream& echoes);

} // namespace linerec
