#include "split_line.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

// The split classifies eight bytes at a time and finds the word boundaries in
// a bit mask, without a branch per byte or per boundary.

namespace {

static_assert(std::endian::native == std::endian::little, "byte i of a word is its i-th lowest byte");

constexpr std::uint64_t ones = 0x0101010101010101u;
constexpr std::uint64_t high_bits = 0x8080808080808080u;
constexpr std::uint64_t low_bits = ~high_bits;

// 0x80 in each byte of x that is whitespace (0x09 to 0x0D, or 0x20), 0x00 in
// the others. Only the low seven bits are added to, so no byte carries into
// the next; bytes with the high bit set are never whitespace.
constexpr std::uint64_t whitespace_bytes(std::uint64_t x)
{
    const std::uint64_t low7 = x & low_bits;
    const std::uint64_t from_tab = low7 + ones * (0x80 - 0x09);
    const std::uint64_t past_cr = low7 + ones * (0x80 - 0x0E);
    const std::uint64_t not_space = (low7 ^ (ones * 0x20)) + low_bits;
    return ((from_tab & ~past_cr) | ~not_space) & ~x & high_bits;
}

// One bit per byte: bit i set when byte i of x has its 0x80 set.
constexpr std::uint64_t gather(std::uint64_t flags)
{
    return ((flags >> 7) * 0x0102040810204080u) >> 56;
}

static_assert(gather(whitespace_bytes(0x200D0C0B0A090800u)) == 0b11111100);
static_assert(gather(whitespace_bytes(0xA08D21FF0E1F0800u)) == 0);
static_assert(gather(whitespace_bytes(0x2020202020202020u)) == 0xFF);

std::uint64_t load_word(const char* at)
{
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// A bit for each of a piece's bytes, set for whitespace; 128 bits hold 81.
struct byte_mask {
    std::uint64_t low = 0, high = 0;
};

byte_mask whitespace_mask(const char* bytes, int size)
{
    byte_mask m;
    // Four words whatever the size, so that short pieces take no branch.
    for (int k = 0; k < 4; ++k)
        m.low |= gather(whitespace_bytes(load_word(bytes + 8 * k))) << 8 * k;
    for (int k = 4; 8 * k < size; ++k)
        (k < 8 ? m.low : m.high) |= gather(whitespace_bytes(load_word(bytes + 8 * k))) << 8 * k % 64;
    return m;
}

constexpr std::uint64_t bits_below(int n)
{
    return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// The highest position below limit whose bit is set, or -1.
int last_set_below(const byte_mask& mask, int limit)
{
    if (limit > 64) {
        if (const std::uint64_t high = mask.high & bits_below(limit - 64))
            return 127 - std::countl_zero(high);
        limit = 64;
    }
    return 63 - std::countl_zero(mask.low & bits_below(limit));
}

} // namespace

line_fields split_line(std::string_view text)
{
    const int size = static_cast<int>(text.size());
    const byte_mask space = whitespace_mask(text.data(), size);
    const byte_mask other{~space.low, ~space.high};
    const int word_end = last_set_below(other, size) + 1;
    const int word_begin = last_set_below(space, word_end) + 1;
    const int lead_end = last_set_below(other, word_begin) + 1;
    return {text.substr(0, static_cast<std::size_t>(lead_end)),
            text.substr(static_cast<std::size_t>(word_begin), static_cast<std::size_t>(word_end - word_begin))};
}
