#include "convert.hpp"

#include <cstring>

#include "line_record.hpp"
#include "split_line.hpp"

conversion_counts convert_lines(text_input& in, output_buffer& records, output_buffer& echoes,
                                std::string_view line_end)
{
    conversion_counts counts;
    for (std::string_view piece; !(piece = next_piece(in)).empty();) {
        line_fields fields = split_line(piece);
        counts.cut += cut_to_fields(fields);
        line_record record;
        fill_record(record, fields);
        std::memcpy(room(records, record_size), &record, record_size);
        records.used += record_size;
        echoes.used += format_echo(room(echoes, max_echo_size), fields, line_end);
        ++counts.records;
    }
    return counts;
}
