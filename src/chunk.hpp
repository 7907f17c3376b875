// Sixteen-byte chunks: moving and testing bytes sixteen at a time.
//
// In the compilers' portable vector types (a GNU extension that g++ and
// clang share): vector registers where the machine has them, plain words
// where it has not. How far past its data each user reads is in
// over_read.hpp.
//
// Byte order: element i of a chunk is the byte at offset i, on any machine,
// and so is bit i of flag_bits. Only where a chunk's bytes are read as a
// number does the machine's byte order show; that happens here alone
// (little_endian_word), so the rest of linerec reads the same everywhere.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace linerec {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "a word's bytes must run from its lowest to its highest or the other way round");

using chunk = unsigned char __attribute__((vector_size(16)));
// A comparison of chunks gives 0xFF in each byte where it holds, else 0x00.
using chunk_flags = signed char __attribute__((vector_size(16)));

inline chunk load_chunk(const void* at)
{
    chunk bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    return bytes;
}

inline void store_chunk(void* at, chunk bytes)
{
    std::memcpy(at, &bytes, sizeof bytes);
}

// The eight bytes at `at` as a number whose i-th lowest byte is byte i, as a
// little-endian machine reads them; a big-endian one swaps them (one
// byte-reversing load where the machine has it).
inline std::uint64_t little_endian_word(const void* at)
{
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    return word;
}

// flag_bits without vector instructions: a multiply moves bit 0 of each byte
// into the top byte, in order.
inline std::uint32_t gathered_flag_bits(chunk_flags flags)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&flags);
    auto gather = [](std::uint64_t half) { return (half & 0x0101010101010101u) * 0x0102040810204080u >> 56; };
    return static_cast<std::uint32_t>(gather(little_endian_word(bytes)) | gather(little_endian_word(bytes + 8)) << 8);
}

// One bit per byte of a comparison: bit i set when it held for byte i.
inline std::uint32_t flag_bits(chunk_flags flags)
{
#ifdef __SSE2__
    using char_flags = char __attribute__((vector_size(16)));
    return static_cast<std::uint32_t>(__builtin_ia32_pmovmskb128(reinterpret_cast<char_flags>(flags)));
#else
    return gathered_flag_bits(flags);
#endif
}

} // namespace linerec
