/*
 * Cuts split fields to record size, and runs the one-thread loop over a text_input.
 */
#include "convert.hpp"

namespace linerec {

line_fields piece_fields(std::string_view text, std::uint64_t& cut)
{
    line_fields fields = split_line(text);
    // Adds one at most, even with both fields cut.
    cut += fit_to_record(fields);
    return fields;
}

conversion_result convert_lines(text_input& in, output_stream& records, output_stream& echoes)
{
    conversion_result counts = convert_pieces([&] { return in.next_piece(); }, records, echoes);
    counts.input_ended = in.ended();
    counts.read_failed = in.failed();
    return counts;
}

} // namespace linerec
