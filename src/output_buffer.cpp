/*
 * Empties the buffer even when the write fails, dropping those bytes.
 */
#include "output_buffer.hpp"

void flush(output_buffer& out)
{
    if (out.used != 0 && std::fwrite(out.data.data(), 1, out.used, out.stream) != out.used)
        out.failed = true;
    out.used = 0;
}
