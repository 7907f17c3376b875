#include "text_input.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "platform.hpp"
#include "wide.hpp"

namespace {

constexpr char ctrl_z = '\x1a';

// Bytes needed to cut a piece: max_piece, and one more to tell whether a CR
// in the last place ends a CR LF pair.
constexpr std::size_t piece_window = max_piece + 1;

// Keeps the bytes not yet delivered and reads until a piece can be cut, or
// the input ends. A read that got less than asked ends the loop as soon as a
// line end is there: a pipe's writer may be waiting for this line's record.
// Before a read that would wait, what is converted is written out.
void refill(text_input& in)
{
    char* const data = in.block.data();
    std::memmove(data, data + in.begin, in.end - in.begin);
    in.end -= in.begin;
    in.begin = 0;
    while (!in.ended && in.end < piece_window && (!in.short_read || !std::memchr(data, '\n', in.end))) {
        if (in.short_read && in.before_wait && read_would_wait(in.fd))
            in.before_wait(in.context);
        const std::size_t wanted = in.block.size() - piece_reach - in.end;
        const std::ptrdiff_t result = read_some(in.fd, data + in.end, wanted);
        const std::size_t got = result > 0 ? static_cast<std::size_t>(result) : 0;
        in.short_read = got < wanted;
        if (result <= 0) {
            in.ended = true;
            in.failed = result < 0;
        }
        if (const void* z = std::memchr(data + in.end, ctrl_z, got)) {
            in.end = static_cast<std::size_t>(static_cast<const char*>(z) - data);
            in.ended = true;
        } else {
            in.end += got;
        }
    }
    const void* nul = std::memchr(data, '\0', in.end);
    in.nul_at = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : in.end;
}

struct line_end_found {
    std::size_t at;  // where the first LF is, or the limit when none is before it
    bool after_cr;   // the LF ends a CR LF pair
};

// Finds the first LF among the limit bytes at start. Reads at least 32 bytes:
// two chunks find the line end of a short line at once, with no branch on
// what the line holds.
line_end_found find_line_end(const char* start, std::size_t limit)
{
    auto bits = [start](std::size_t at, char byte) { return flag_bits(load_chunk(start + at) == byte); };
    const std::uint64_t lf = bits(0, '\n') | bits(16, '\n') << 16;
    if (lf != 0) {
        const auto at = static_cast<std::size_t>(std::countr_zero(lf));
        // Shifted by one, the CR before an LF stands on the LF's bit.
        const std::uint64_t cr = (bits(0, '\r') | bits(16, '\r') << 16) << 1;
        return {std::min(at, limit), ((cr >> at) & 1) != 0};
    }
    for (std::size_t at = 32; at < limit; at += 16)
        if (const std::uint32_t later = bits(at, '\n')) {
            const std::size_t lf_at = at + static_cast<std::size_t>(std::countr_zero(later));
            return {std::min(lf_at, limit), start[lf_at - 1] == '\r'};
        }
    return {limit, false};
}

} // namespace

std::string_view take_piece(const char* data, std::size_t& begin, std::size_t end, std::size_t& nul_at)
{
    assert(begin < end);
    const char* const start = data + begin;
    const std::size_t available = end - begin;
    // A CR LF pair counts as one byte, so the window is one byte wider than a piece.
    const std::size_t window = std::min(available, piece_window);
    const line_end_found lf = find_line_end(start, window);
    std::size_t text_size, size;
    if (lf.at < window && lf.at + 1 - lf.after_cr <= max_piece) {
        text_size = lf.at - lf.after_cr;
        size = lf.at + 1;
    } else {
        text_size = size = std::min(available, max_piece);
    }
    // NULs are rare: one search finds the next, wherever it is in the block.
    if (nul_at < begin) {
        const void* nul = std::memchr(start, '\0', available);
        nul_at = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : end;
    }
    text_size = std::min(text_size, nul_at - begin);
    begin += size;
    return std::string_view{start, text_size};
}

std::optional<std::string_view> next_piece(text_input& in)
{
    if (in.end - in.begin < piece_window)
        refill(in);
    if (in.begin == in.end)
        return std::nullopt;
    return take_piece(in.block.data(), in.begin, in.end, in.nul_at);
}
