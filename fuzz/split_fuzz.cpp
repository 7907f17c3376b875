// Fuzzes the splitter and the record on arbitrary pieces: the first byte
// picks the piece's size, the rest are its bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "line_record.hpp"
#include "over_read.hpp"
#include "reference.hpp"
#include "split_line.hpp"
#include "piece_reader.hpp"

using namespace linerec;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The text of a piece holds neither NUL nor LF: the input layer ends it
    // at either.
    std::size_t text_size = std::min<std::size_t>(data[0] % (max_piece + 1), size - 1);
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    for (char end : {'\0', '\n'})
        if (const void* at = std::memchr(bytes, end, text_size))
            text_size = static_cast<std::size_t>(static_cast<const char*>(at) - bytes);

    // Exactly piece_reach bytes, so that any read past them is caught; what
    // follows the text is arbitrary and must not matter.
    const auto piece = std::make_unique<char[]>(piece_reach);
    std::memset(piece.get(), 0x7F, piece_reach);
    std::memcpy(piece.get(), bytes, std::min(size - 1, piece_reach));
    const std::string_view text(piece.get(), text_size);

    line_fields fields = split_line(text);
    const reference::split_result expected = reference::split(text);
    check(fields.lead_text == expected.lead_text && fields.last_word == expected.last_word);
    check(fields.lead_text.data() == text.data());
    check(fields.last_word.data() >= text.data() && fields.last_word.end() <= text.end());

    const bool cut = fit_to_record(fields);
    check(cut == (expected.lead_text.size() > 30 || expected.last_word.size() > 50));

    // The record, with guard bytes on either side.
    char record[record_size + 32];
    std::memset(record, 0x55, sizeof record);
    fill_record(record + 16, fields);
    for (int i = 0; i < 16; ++i)
        check(record[i] == 0x55 && record[16 + record_size + i] == 0x55);
    const std::string_view lead(record + 16, 31), last(record + 16 + 31, 51);
    check(lead.substr(0, fields.lead_text.size()) == fields.lead_text);
    check(last.substr(0, fields.last_word.size()) == fields.last_word);
    check(lead.find_first_not_of('\0', fields.lead_text.size()) == std::string_view::npos);
    check(last.find_first_not_of('\0', fields.last_word.size()) == std::string_view::npos);
    check(std::string_view(record + 16, record_size).find('\n') == std::string_view::npos);

    char echo[echo_reach];
    const std::size_t echo_size = format_echo(echo, fields);
    check(std::string_view(echo, echo_size)
          == std::string(fields.lead_text) + " -> " + std::string(fields.last_word) + std::string(line_end));
    return 0;
}
