#include "split_line.hpp"

#include <array>
#include <cstring>

namespace {

constexpr std::array<bool, 256> whitespace_table = [] {
    std::array<bool, 256> table{};
    for (unsigned char byte : {'\t', '\n', '\v', '\f', '\r', ' '})
        table[byte] = true;
    return table;
}();

} // namespace

bool is_whitespace(unsigned char byte)
{
    return whitespace_table[byte];
}

line_fields split_line(std::string_view piece)
{
    if (const void* nul = std::memchr(piece.data(), '\0', piece.size()))
        piece = piece.substr(0, static_cast<const char*>(nul) - piece.data());

    // Each scan stops at the start of the piece: a line need not hold a
    // word, nor whitespace before its word.
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(piece[i - 1]); };
    std::size_t i = piece.size();
    while (i > 0 && is_whitespace(at(i)))
        --i;
    const std::size_t word_end = i;
    while (i > 0 && !is_whitespace(at(i)))
        --i;
    const std::size_t word_begin = i;
    while (i > 0 && is_whitespace(at(i)))
        --i;
    return {piece.substr(0, i), piece.substr(word_begin, word_end - word_begin)};
}
