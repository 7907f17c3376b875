#include "line_record.hpp"

#include <algorithm>

bool cut_to_fields(line_fields& fields)
{
    const bool cut = fields.lead_text.size() > max_lead_text || fields.last_word.size() > max_last_word;
    fields.lead_text = fields.lead_text.substr(0, max_lead_text);
    fields.last_word = fields.last_word.substr(0, max_last_word);
    return cut;
}

void fill_record(line_record& record, const line_fields& fields)
{
    record = {};
    std::ranges::copy(fields.lead_text.substr(0, max_lead_text), record.lead_text);
    std::ranges::copy(fields.last_word.substr(0, max_last_word), record.last_word);
}

std::size_t format_echo(char* out, const line_fields& fields, std::string_view line_end)
{
    char* p = out;
    for (std::string_view part : {fields.lead_text, echo_arrow, fields.last_word, line_end})
        p = std::ranges::copy(part, p).out;
    return static_cast<std::size_t>(p - out);
}
