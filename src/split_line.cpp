#include "split_line.hpp"

#include <bit>
#include <cassert>
#include <cstdint>

#include "chunk.hpp"
#include "piece_reader.hpp"

// The split classifies the bytes sixteen at a time into a bit mask and finds
// the word boundaries in it, without a branch per byte or per boundary.

namespace linerec {

namespace {

// A bit for each of a piece's bytes; 128 bits hold 81.
struct byte_mask {
    std::uint64_t low = 0, high = 0;
};

// Bits for the sixteen bytes at bytes + 16 * k, set for whitespace.
std::uint64_t whitespace_bits(const char* bytes, int k)
{
    const chunk x = load_chunk(bytes + 16 * k);
    // Unsigned: x - 9 < 5 holds for 0x09 to 0x0D only.
    return flag_bits((x == ' ') | (x - 9 < 5));
}

byte_mask whitespace_mask(const char* bytes, int size)
{
    // Two chunks whatever the size, so that short pieces take no branch.
    byte_mask m{whitespace_bits(bytes, 0) | whitespace_bits(bytes, 1) << 16};
    for (int k = 2; 16 * k < size; ++k)
        (k < 4 ? m.low : m.high) |= whitespace_bits(bytes, k) << (16 * k % 64);
    return m;
}

constexpr std::uint64_t bits_below(int n)
{
    return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// std::bit_width, with a select rather than a branch on zero, which the
// text makes unpredictable.
int bit_width(std::uint64_t x)
{
    const int width = 64 - std::countl_zero(x | 1);
    return x != 0 ? width : 0;
}

// One past the highest position below limit whose bit is set, or 0.
int end_of_last_below(const byte_mask& mask, int limit)
{
    if (limit > 64) {
        if (const std::uint64_t high = mask.high & bits_below(limit - 64))
            return 64 + bit_width(high);
        limit = 64;
    }
    return bit_width(mask.low & bits_below(limit));
}

} // namespace

line_fields split_line(std::string_view text)
{
    assert(text.size() <= max_piece);
    const int size = static_cast<int>(text.size());
    const byte_mask space = whitespace_mask(text.data(), size);
    const byte_mask other{~space.low, ~space.high};
    const int word_end = end_of_last_below(other, size);
    const int word_begin = end_of_last_below(space, word_end);
    const int lead_end = end_of_last_below(other, word_begin);
    // Views built from a pointer and a size: the bounds are known, and
    // nothing on this path can throw.
    return {std::string_view(text.data(), static_cast<std::size_t>(lead_end)),
            std::string_view(text.data() + word_begin, static_cast<std::size_t>(word_end - word_begin))};
}

} // namespace linerec
