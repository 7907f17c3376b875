#include "convert.hpp"

#include "line_record.hpp"
#include "split_line.hpp"

static_assert(piece_reach >= split_reach, "split_line reads a piece in whole words");
static_assert(piece_reach >= max_piece - 1 + field_reach, "the record reads its fields in whole words");

conversion_counts convert_lines(text_input& in, output_buffer& records, output_buffer& echoes)
{
    conversion_counts counts;
    while (const std::optional<std::string_view> text = next_piece(in)) {
        line_fields fields = split_line(*text);
        counts.cut += cut_to_fields(fields);
        fill_record(room(records, record_size), fields);
        records.used += record_size;
        echoes.used += format_echo(room(echoes, echo_reach), fields);
        ++counts.records;
    }
    return counts;
}
