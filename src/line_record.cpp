#include "line_record.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include "chunk.hpp"
#include "over_read.hpp"

namespace linerec {

namespace {

// 64 bytes of 0xFF, then 64 of 0x00: the chunk at keep_mask + 64 - n + i masks
// the chunk at byte i of a text of n bytes, keeping only the text's bytes.
constexpr auto keep_mask = [] {
    std::array<unsigned char, mask_size> bytes{};
    for (std::size_t i = 0; i < 64; ++i)
        bytes[i] = 0xFF;
    return bytes;
}();

// Writes the whole field, its text and then zeros, sixteen bytes at a time;
// the last chunk ends with the field, overlapping the one before.
template <std::size_t field_size>
void fill_field(char* field, std::string_view text)
{
    static_assert(field_size <= field_reach && field_size >= 16);
    // Cut again here, so that no caller can make the mask's read leave keep_mask.
    const std::size_t size = std::min(text.size(), field_size - 1);
    const unsigned char* mask = keep_mask.data() + 64 - size;
    auto fill_chunk = [&](std::size_t at) { store_chunk(field + at, load_chunk(text.data() + at) & load_chunk(mask + at)); };
    for (std::size_t at = 0; at + 16 < field_size; at += 16)
        fill_chunk(at);
    fill_chunk(field_size - 16);
}

// Copies the text and whatever follows it, to reach bytes; gives its end.
char* copy_chunks(char* out, std::string_view text, std::size_t reach)
{
    for (std::size_t at = 0; at < reach; at += 16)
        store_chunk(out + at, load_chunk(text.data() + at));
    return out + text.size();
}

bool fits(const line_fields& fields)
{
    return fields.lead_text.size() <= max_lead_text && fields.last_word.size() <= max_last_word;
}

} // namespace

bool fit_to_record(line_fields& fields)
{
    const bool cut = !fits(fields);
    fields.lead_text = {fields.lead_text.data(), std::min(fields.lead_text.size(), max_lead_text)};
    fields.last_word = {fields.last_word.data(), std::min(fields.last_word.size(), max_last_word)};
    return cut;
}

void fill_record(char* out, const line_fields& fields)
{
    fill_field<sizeof(line_record::lead_text)>(out + offsetof(line_record, lead_text), fields.lead_text);
    fill_field<sizeof(line_record::last_word)>(out + offsetof(line_record, last_word), fields.last_word);
}

std::size_t format_echo(char* out, const line_fields& fields)
{
    assert(fits(fields));
    // What lands past each text's end is overwritten by the next part, or
    // lies past the line.
    char* p = copy_chunks(out, fields.lead_text, lead_text_reach);
    std::memcpy(p, echo_arrow.data(), echo_arrow.size());
    // Most words take one chunk.
    p = copy_chunks(p + echo_arrow.size(), fields.last_word, fields.last_word.size());
    std::memcpy(p, line_end.data(), line_end.size());
    return static_cast<std::size_t>(p + line_end.size() - out);
}

} // namespace linerec
