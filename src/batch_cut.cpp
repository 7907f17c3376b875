#include "batch_cut.hpp"

#include <bit>
#include <cassert>
#include <cstdint>

#include "chunk.hpp"
#include "over_read.hpp"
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

// One bit for each of the cut_block bytes at data that is an LF.
std::uint64_t line_feeds(const char* data)
{
    static_assert(cut_block == 64);
    std::uint64_t lf = 0;
    for (int i = 0; i < 4; ++i)
        lf |= std::uint64_t{flag_bits(load_chunk(data + 16 * i) == '\n')} << (16 * i);
    return lf;
}

// The pieces of a line from a piece's start: whole pieces, and then the
// rest with its line end, a CR LF counting as one byte (take_piece).
std::size_t pieces_of_line(const char* data, std::size_t start, std::size_t lf)
{
    const std::size_t text = lf - start - (lf > start && data[lf - 1] == '\r');
    return 1 + text / max_piece;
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

std::size_t pieces_end(std::span<const char> bytes, std::size_t max_pieces)
{
    assert(max_pieces >= 1);
    const char* const data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t pieces = 0;      // before line_start
    std::size_t line_start = 0;  // where a piece starts: after an LF, or where the bytes do
    // A line cut short by max_pieces ends after its whole pieces so far.
    auto cut_in_line = [&] { return line_start + (max_pieces - pieces) * max_piece; };
    for (std::size_t block = 0; block < size; block += cut_block) {
        std::uint64_t lf = line_feeds(data + block);
        if (size - block < cut_block)
            lf &= (std::uint64_t{1} << (size - block)) - 1;
        while (lf != 0) {
            const std::size_t at = block + static_cast<std::size_t>(std::countr_zero(lf));
            const std::size_t line = pieces_of_line(data, line_start, at);
            if (pieces + line > max_pieces)
                return cut_in_line();
            pieces += line;
            line_start = at + 1;
            lf &= lf - 1;
            // The block's other lines are shorter than a piece: one each.
            if (const auto others = static_cast<std::size_t>(std::popcount(lf)); pieces + others < max_pieces) {
                pieces += others;
                if (others != 0)
                    line_start = block + static_cast<std::size_t>(std::bit_width(lf));
                break;
            }
            if (pieces == max_pieces)
                return line_start;
        }
    }
    // A rest with no LF: whole pieces, and at the input's end one more.
    const std::size_t rest = (size - line_start + max_piece - 1) / max_piece;
    return pieces + rest > max_pieces ? cut_in_line() : size;
}

} // namespace linerec
