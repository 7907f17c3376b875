// Fuzzes the whole conversion of an arbitrary input, through the program's
// own reader and run, with small and large blocks taken in turn by the two
// workers, and holds the result against a plain model of the conversion.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "line_record.hpp"
#include "over_read.hpp"
#include "platform.hpp"
#include "reference.hpp"

using namespace linerec;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

struct result {
    std::string records, echoes;
    conversion_result counts;
};

// A file in memory, written and read through its descriptor.
int memory_file(const std::uint8_t* data, std::size_t size)
{
    const int fd = memfd_create("linerec-fuzz", 0);
    check(fd >= 0 && write_all(fd, reinterpret_cast<const char*>(data), size) == size && lseek(fd, 0, SEEK_SET) == 0);
    return fd;
}

std::string contents_of(int fd)
{
    std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    check(pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    close(fd);
    return bytes;
}

// Through the program's own reader and run: two workers, each with room
// for blocks of block_size bytes.
result convert(const std::uint8_t* data, std::size_t size, std::size_t input_size, std::size_t block_size, bool shared)
{
    const int input = memory_file(data, size);
    std::vector<char> block(input_size), record_space(2 * block_size), echo_space(2 * block_size);
    const int record_file = memory_file(nullptr, 0), echo_file = memory_file(nullptr, 0);
    const run_outputs out{.records_fd = record_file, .echo_fd = shared ? -1 : echo_file,
                          .whole_units = shared ? 0 : record_size, .stops_wait_for_records = true};
    const std::span<char> records(record_space), echoes(echo_space);
    const block_space spaces[2] = {{records.first(block_size), echoes.first(block_size)},
                                   {records.last(block_size), echoes.last(block_size)}};
    piece_reader in({.fd = input, .buffer = block});
    result r;
    r.counts = convert_lines(in, out, spaces);
    check(!r.counts.records_failed && !r.counts.echo_failed && !r.counts.read_failed);
    close(input);
    r.records = contents_of(record_file);
    r.echoes = contents_of(echo_file);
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
        const std::string_view lead = record.substr(0, max_lead_text + 1), last = record.substr(max_lead_text + 1);
        const std::size_t lead_size = lead.find('\0'), last_size = last.find('\0');
        check(lead_size <= max_lead_text && last_size <= max_last_word);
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

    auto pick = [&](std::size_t i, std::size_t n) { return size > i ? data[i] % n : 0; };
    // Where blocks end must not matter: the smallest blocks and buffers there
    // are, or a few records larger (more turns between the workers), as the
    // input picks, and large ones.
    const std::size_t small_buffer = min_buffer + pick(0, 64);
    const std::size_t small_block = record_size + echo_reach + pick(8, 4) * 97;
    const result small = convert(data, size, small_buffer, small_block, false);
    const result large = convert(data, size, 1 << 16, 1 << 16, false);
    for (const result* r : {&small, &large}) {
        check(r->records == expected.records && r->echoes == expected.echoes);
        check(r->counts.cut == expected.cut);
    }
    // Once: every run must give these very bytes.
    check_records(large);

    // Records and echo lines in one stream: each record, then its echo line.
    const result shared = convert(data, size, small_buffer, small_block, true);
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
