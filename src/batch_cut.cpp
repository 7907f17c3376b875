#include "batch_cut.hpp"

#include <bit>
#include <cassert>
#include <cstdint>

#include "chunk.hpp"
#include "text_input.hpp"

namespace linerec {

namespace {

// Where the last LF is, or size when there is none.
std::size_t last_line_feed(const char* data, std::size_t size)
{
    std::size_t at = size;
    for (; at >= 16; at -= 16)
        if (const std::uint32_t lf = flag_bits(load_chunk(data + at - 16) == '\n'))
            return at - 16 + static_cast<std::size_t>(std::bit_width(lf)) - 1;
    while (at > 0)
        if (data[--at] == '\n')
            return at;
    return size;
}

} // namespace

std::size_t batch_end(std::span<const char> bytes, bool input_ended)
{
    const std::size_t size = bytes.size();
    assert(size > 0 && (input_ended || size > max_piece));
    if (input_ended)
        return size;
    const std::size_t lf = last_line_feed(bytes.data(), size);
    const std::size_t line_start = lf == size ? 0 : lf + 1;
    // Whole pieces of the line, leaving at least one byte after them: it is
    // no LF, so no CR before it can start a CR LF pair.
    const std::size_t line_rest = size - line_start;
    const std::size_t end = line_start + (line_rest == 0 ? 0 : (line_rest - 1) / max_piece * max_piece);
    assert(end > 0 && size - end <= max_piece);
    return end;
}

} // namespace linerec
