// A large buffer in front of an output stream, so that records and echo lines
// reach the system in big writes, not one call each.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>

struct output_buffer {
    std::FILE* stream;
    std::span<char> data;
    std::size_t used = 0;
    bool failed = false;  // some write did not go through
};

// Writes out what is buffered; a failure is remembered, not reported.
void flush(output_buffer& out);

// Room for n more bytes (n at most the buffer's size): where they go.
// The caller writes them, then adds what it wrote to used.
inline char* room(output_buffer& out, std::size_t n)
{
    if (out.data.size() - out.used < n)
        flush(out);
    return out.data.data() + out.used;
}
