#include "text_input.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "wide.hpp"

namespace {

constexpr char ctrl_z = '\x1a';

// Translates raw bytes in [from, to) of the block in place, after the
// translated bytes that end at in.end; leaves a final CR held when more
// input may bring its LF.
void translate(text_input& in, std::size_t from, std::size_t to)
{
    char* const data = in.block.data();
    if (void* z = std::memchr(data + from, ctrl_z, to - from)) {
        to = static_cast<std::size_t>(static_cast<char*>(z) - data);
        in.ended = true;
    }
    std::size_t out = in.end;
    for (std::size_t i = from; i < to;) {
        const void* cr = std::memchr(data + i, '\r', to - i);
        const std::size_t run_end = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - data) + 1 : to;
        std::memmove(data + out, data + i, run_end - i);
        out += run_end - i;
        i = run_end;
        if (!cr)
            break;
        if (i == to) {
            // Whether the CR ends a CR LF pair is for the next read to tell.
            if (!in.ended) {
                --out;
                in.held_cr = true;
            }
        } else if (data[i] == '\n') {
            --out;
        }
    }
    in.end = out;
}

// Reads until at least max_piece bytes are ready or the input ends.
void refill(text_input& in)
{
    char* const data = in.block.data();
    const std::size_t kept = in.end - in.begin + in.held_cr;
    std::memmove(data, data + in.begin, kept);
    in.end -= in.begin;
    in.begin = 0;
    while (!in.ended && in.end - in.begin < max_piece) {
        const std::size_t from = in.end + in.held_cr;
        const std::size_t wanted = in.block.size() - piece_reach - from;
        const std::size_t got = std::fread(data + from, 1, wanted, in.file);
        if (got < wanted) {
            in.ended = true;
            in.failed = std::ferror(in.file) != 0;
        }
        // A held CR goes back in front of the new bytes, to be translated with them.
        const std::size_t start = in.held_cr ? in.end : from;
        in.held_cr = false;
        translate(in, start, from + got);
    }
}

// The size of the piece at start: up to and including its LF, at most limit.
// Reads at least 32 bytes: two chunks find the LF of a short line at once.
std::size_t piece_size(const char* start, std::size_t limit)
{
    auto lf_bits = [start](std::size_t at) { return flag_bits(load_chunk(start + at) == '\n'); };
    const std::uint32_t first = lf_bits(0) | lf_bits(16) << 16;
    if (first != 0)
        return std::min<std::size_t>(std::countr_zero(first) + 1, limit);
    for (std::size_t at = 32; at < limit; at += 16)
        if (const std::uint32_t lf = lf_bits(at))
            return std::min<std::size_t>(at + std::countr_zero(lf) + 1, limit);
    return limit;
}

// Where the next NUL is, at or after begin, or end when there is none.
void find_nul(text_input& in)
{
    const char* const data = in.block.data();
    const void* nul = std::memchr(data + in.begin, '\0', in.end - in.begin);
    in.nul_at = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : in.end;
}

} // namespace

std::optional<std::string_view> next_piece(text_input& in)
{
    if (in.end - in.begin < max_piece) {
        refill(in);
        find_nul(in);
    }
    if (in.begin == in.end)
        return std::nullopt;
    const char* const start = in.block.data() + in.begin;
    const std::size_t size = piece_size(start, std::min(in.end - in.begin, max_piece));
    // NULs are rare: one search finds the next, wherever it is in the block.
    if (in.nul_at < in.begin)
        find_nul(in);
    const std::size_t text_size = std::min(size, in.nul_at - in.begin);
    in.begin += size;
    return std::string_view{start, text_size};
}
