// Sixteen-byte chunks: moving and testing bytes sixteen at a time.
//
// In the compilers' portable vector types (a GNU extension that g++ and
// clang share): vector registers where the machine has them, plain words
// where it has not. How far past its data each user reads is in
// over_read.hpp.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace linerec {

static_assert(std::endian::native == std::endian::little, "byte i of a word is its i-th lowest byte");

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

// flag_bits without vector instructions: a multiply moves bit 0 of each byte
// into the top byte, in order.
inline std::uint32_t gathered_flag_bits(chunk_flags flags)
{
    std::uint64_t halves[2];
    std::memcpy(halves, &flags, sizeof halves);
    auto gather = [](std::uint64_t half) { return (half & 0x0101010101010101u) * 0x0102040810204080u >> 56; };
    return static_cast<std::uint32_t>(gather(halves[0]) | gather(halves[1]) << 8);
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
