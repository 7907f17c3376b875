// Fuzzes the whole conversion of an arbitrary input, through the program's
// own reader, loop and output buffers, with small and large blocks and
// buffers, and holds the result against a plain model of the conversion.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "line_record.hpp"
#include "reference.hpp"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

struct result {
    std::string records, echoes;
    conversion_counts counts;
};

std::string contents_of(char* bytes, std::size_t size)
{
    std::string text(bytes, size);
    std::free(bytes);
    return text;
}

result convert(const std::uint8_t* data, std::size_t size, std::size_t block_size, std::size_t buffer_size,
               bool shared)
{
    std::FILE* file = size ? fmemopen(const_cast<std::uint8_t*>(data), size, "rb") : std::fopen("/dev/null", "rb");
    check(file != nullptr);
    std::vector<char> block(block_size), record_space(buffer_size), echo_space(buffer_size);
    char *record_bytes = nullptr, *echo_bytes = nullptr;
    std::size_t record_size_out = 0, echo_size_out = 0;
    text_input in{file, block};
    output_buffer records{open_memstream(&record_bytes, &record_size_out), record_space};
    output_buffer echo_lines{open_memstream(&echo_bytes, &echo_size_out), echo_space};
    result r;
    r.counts = convert_lines(in, records, shared ? records : echo_lines);
    flush(records);
    flush(echo_lines);
    check(!in.failed && !records.failed && !echo_lines.failed);
    std::fclose(file);
    std::fclose(records.stream);
    std::fclose(echo_lines.stream);
    r.records = contents_of(record_bytes, record_size_out);
    r.echoes = contents_of(echo_bytes, echo_size_out);
    return r;
}

// Each record on its own: both fields end with a NUL and are zero after it,
// no line feed, and its echo line shows exactly what it holds.
void check_records(const result& r)
{
    check(r.records.size() == record_size * r.counts.records);
    std::size_t echo_at = 0;
    for (std::size_t i = 0; i < r.counts.records; ++i) {
        const std::string_view record(r.records.data() + i * record_size, record_size);
        check(record.find('\n') == std::string_view::npos);
        const std::string_view lead = record.substr(0, 31), last = record.substr(31);
        const std::size_t lead_size = lead.find('\0'), last_size = last.find('\0');
        check(lead_size <= 30 && last_size <= 50);
        check(lead.find_first_not_of('\0', lead_size) == std::string_view::npos);
        check(last.find_first_not_of('\0', last_size) == std::string_view::npos);
        const std::string echo =
            std::string(lead.substr(0, lead_size)) + " -> " + std::string(last.substr(0, last_size)) + std::string(line_end);
        check(r.echoes.compare(echo_at, echo.size(), echo) == 0);
        echo_at += echo.size();
    }
    check(echo_at == r.echoes.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const reference::conversion expected = reference::convert({reinterpret_cast<const char*>(data), size}, line_end);

    // Where blocks end must not matter: the smallest blocks and buffers there
    // are, one picked by the input, and large ones.
    const std::size_t small_block = min_block + (size ? data[0] % 64 : 0);
    const std::size_t small_buffer = record_size + echo_reach;
    const result small = convert(data, size, small_block, small_buffer, false);
    const result large = convert(data, size, 1 << 16, 1 << 16, false);
    for (const result* r : {&small, &large}) {
        check(r->records == expected.records && r->echoes == expected.echoes);
        check(r->counts.cut == expected.cut);
        check_records(*r);
    }

    // Records and echo lines in one stream: each record, then its echo line.
    const result shared = convert(data, size, small_block, small_buffer, true);
    std::string interleaved;
    std::size_t echo_at = 0;
    for (std::size_t i = 0; i < large.counts.records; ++i) {
        const std::size_t echo_end = large.echoes.find('\n', echo_at) + 1;
        interleaved += large.records.substr(i * record_size, record_size) + large.echoes.substr(echo_at, echo_end - echo_at);
        echo_at = echo_end;
    }
    check(shared.records == interleaved && shared.echoes.empty());
    return 0;
}
