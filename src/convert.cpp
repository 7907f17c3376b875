#include "convert.hpp"

#include "line_record.hpp"
#include "split_line.hpp"

static_assert(piece_reach >= split_reach, "split_line reads a piece in whole words");
static_assert(piece_reach >= max_piece - 1 + field_reach, "the record reads its fields in whole words");

namespace {

struct outputs {
    output_stream& records;
    output_stream& echoes;
};

// The input may wait now, perhaps for a reader of these very records.
void write_out(void* context)
{
    const outputs& out = *static_cast<const outputs*>(context);
    drain(out.records);
    if (&out.echoes != &out.records)
        drain(out.echoes);
}

} // namespace

conversion_counts convert_lines(text_input& in, output_stream& records, output_stream& echoes)
{
    outputs out{records, echoes};
    in.before_wait = write_out;
    in.context = &out;
    conversion_counts counts;
    while (!records.failed) {
        const std::optional<std::string_view> text = next_piece(in);
        if (!text)
            break;
        line_fields fields = split_line(*text);
        counts.cut += cut_to_fields(fields);
        fill_record(room(records, record_size), fields);
        records.used += record_size;
        echoes.used += format_echo(room(echoes, echo_reach), fields);
        ++counts.records;
    }
    in.before_wait = nullptr;
    return counts;
}
