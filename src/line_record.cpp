#include "line_record.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

std::uint64_t load_word(const char* at)
{
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

void store_word(char* at, std::uint64_t word)
{
    std::memcpy(at, &word, sizeof word);
}

// 64 bytes of 0xFF, then 64 of 0x00: the word at keep + 64 - n + i masks
// the word at byte i of a text of n bytes, keeping only the text's bytes.
constexpr auto keep = [] {
    std::array<unsigned char, 128> bytes{};
    for (std::size_t i = 0; i < 64; ++i)
        bytes[i] = 0xFF;
    return bytes;
}();

// Writes the whole field: the text, which fits, then zeros, a word at a time;
// the last word ends with the field, overlapping the one before.
template <std::size_t field_size>
void fill_field(char (&field)[field_size], std::string_view text)
{
    static_assert(field_size - 8 + 8 <= field_reach && 64 - 0 + field_size <= keep.size());
    const char* mask = reinterpret_cast<const char*>(keep.data()) + 64 - text.size();
    auto fill_word = [&](std::size_t at) { store_word(field + at, load_word(text.data() + at) & load_word(mask + at)); };
    for (std::size_t at = 0; at + 8 < field_size; at += 8)
        fill_word(at);
    fill_word(field_size - 8);
}

} // namespace

bool cut_to_fields(line_fields& fields)
{
    const bool cut = fields.lead_text.size() > max_lead_text || fields.last_word.size() > max_last_word;
    fields.lead_text = {fields.lead_text.data(), std::min(fields.lead_text.size(), max_lead_text)};
    fields.last_word = {fields.last_word.data(), std::min(fields.last_word.size(), max_last_word)};
    return cut;
}

void fill_record(char* out, const line_fields& fields)
{
    line_fields fit = fields;
    cut_to_fields(fit);
    line_record record;
    fill_field(record.lead_text, fit.lead_text);
    fill_field(record.last_word, fit.last_word);
    std::memcpy(out, &record, record_size);
}

std::size_t format_echo(char* out, const line_fields& fields)
{
    // Each text is moved as whole words; what lands past its end is
    // overwritten by the next part, or lies past the line.
    for (std::ptrdiff_t at = 0; at < 32; at += 8)
        store_word(out + at, load_word(fields.lead_text.data() + at));
    char* p = out + fields.lead_text.size();
    std::memcpy(p, echo_arrow.data(), echo_arrow.size());
    p += echo_arrow.size();
    for (std::ptrdiff_t at = 0; at < static_cast<std::ptrdiff_t>(field_reach); at += 8)
        store_word(p + at, load_word(fields.last_word.data() + at));
    p += fields.last_word.size();
    std::memcpy(p, line_end.data(), line_end.size());
    return static_cast<std::size_t>(p + line_end.size() - out);
}
