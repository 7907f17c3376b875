#include "piece_reader.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "chunk.hpp"
#include "over_read.hpp"
#include "platform.hpp"

namespace linerec {

namespace {

struct line_end_found {
    std::size_t at;  // where the first LF is, or the limit when none is before it
    bool after_cr;   // the LF ends a CR LF pair
};

// Finds the first LF among the limit bytes at start, reading line_end_reach
// bytes at most: two chunks find the line end of a short line at once, with
// no branch on what the line holds.
line_end_found find_line_end(const char* start, std::size_t limit)
{
    assert(limit <= piece_window);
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

// Where the bytes' text ends: at their first Ctrl-Z, or size without one.
std::size_t before_ctrl_z(const char* data, std::size_t size)
{
    const void* z = std::memchr(data, ctrl_z, size);
    return z ? static_cast<std::size_t>(static_cast<const char*>(z) - data) : size;
}

// Where the first NUL at or after from is, or end without one.
std::size_t first_nul(const char* data, std::size_t from, std::size_t end)
{
    const void* nul = std::memchr(data + from, '\0', end - from);
    return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : end;
}

// Takes the piece at data + begin and moves begin past it. end is where the
// input ends, or at least piece_window bytes past begin; piece_reach bytes
// from begin are readable. nul_at is a NUL's place or end: the first at or
// after begin while begin has not passed it, searched again once it has.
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
    // NULs are rare: one search finds the next, wherever it is in the buffer.
    if (nul_at < begin)
        nul_at = first_nul(data, begin, end);
    text_size = std::min(text_size, nul_at - begin);
    begin += size;
    return std::string_view{start, text_size};
}

} // namespace

piece_reader::piece_reader(const settings& given) : s_(given)
{
    assert(s_.buffer.size() >= min_buffer);
}

// Keeps the bytes not yet delivered and reads until a piece can be cut, or
// the input ends. A read that may wait ends the loop as soon as a line end is
// there: a pipe's writer may be waiting for this line's record. From anything
// but a regular file any read may wait, however much the one before got.
// Before a read that would wait, the pending output is written out.
void piece_reader::refill()
{
    char* const data = s_.buffer.data();
    std::memmove(data, data + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    auto next_read_may_wait = [&] { return short_read_ || !s_.regular_file; };
    while (!ended_ && end_ < piece_window && (!next_read_may_wait() || !std::memchr(data, '\n', end_))) {
        if (next_read_may_wait() && s_.pending && read_would_wait(s_.fd))
            s_.pending->write_pending();
        // piece_reach bytes stay free past whatever is read.
        const std::size_t wanted = s_.buffer.size() - piece_reach - end_;
        const std::ptrdiff_t result = read_some(s_.fd, data + end_, wanted);
        const std::size_t got = result > 0 ? static_cast<std::size_t>(result) : 0;
        short_read_ = got < wanted;
        if (result <= 0) {
            ended_ = true;
            failed_ = result < 0;
        }
        const std::size_t text = before_ctrl_z(data + end_, got);
        end_ += text;
        if (text < got)
            ended_ = true;
    }
    nul_at_ = first_nul(data, 0, end_);
}

std::optional<std::string_view> piece_reader::next_piece()
{
    if (end_ - begin_ < piece_window)
        refill();
    if (begin_ == end_)
        return std::nullopt;
    return take_piece(s_.buffer.data(), begin_, end_, nul_at_);
}

} // namespace linerec
