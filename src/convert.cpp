#include "convert.hpp"

#include "line_record.hpp"
#include "over_read.hpp"
#include "split_line.hpp"

namespace linerec {

std::size_t convert_piece(std::string_view text, char* record, char* echo, std::uint64_t& cut)
{
    line_fields fields = split_line(text);
    cut += fit_to_record(fields);
    fill_record(record, fields);
    return format_echo(echo, fields);
}

conversion_result convert_lines(text_input& in, output_stream& records, output_stream& echoes)
{
    const bool shared = &records == &echoes;
    conversion_result counts;
    while (!records.failed()) {
        const std::optional<std::string_view> text = in.next_piece();
        if (!text)
            break;
        // The echo line's room first: taking it may hand the records' block
        // over, as an echo waits for its records, and move the record's
        // room. With one stream for both, each record comes before its line.
        char* const echo_room = shared ? nullptr : echoes.room(echo_reach);
        char* const record = records.room(shared ? record_size + echo_reach : record_size);
        char* const echo = shared ? record + record_size : echo_room;
        const std::size_t echo_size = convert_piece(*text, record, echo, counts.cut);
        records.wrote(record_size);
        echoes.wrote(echo_size);
        ++counts.records;
    }
    counts.input_ended = in.ended();
    counts.read_failed = in.failed();
    return counts;
}

} // namespace linerec
