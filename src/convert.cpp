#include "convert.hpp"

#include "line_record.hpp"
#include "over_read.hpp"
#include "split_line.hpp"

namespace linerec {

conversion_result convert_lines(text_input& in, output_stream& records, output_stream& echoes)
{
    conversion_result counts;
    while (!records.failed()) {
        const std::optional<std::string_view> text = in.next_piece();
        if (!text)
            break;
        line_fields fields = split_line(*text);
        counts.cut += fit_to_record(fields);
        // The record is in its stream before its echo line is: with one
        // stream for both it comes first, and an echo block's mark counts it.
        fill_record(records.room(record_size), fields);
        records.wrote(record_size);
        echoes.wrote(format_echo(echoes.room(echo_reach), fields));
        ++counts.records;
    }
    counts.read_failed = in.failed();
    return counts;
}

} // namespace linerec
