// Where the parallel path cuts a file into batches: where pieces start
// afresh, so that each batch converts on its own into the bytes that one
// thread reading from the start gives, and after few enough pieces that
// its records fit the buffers of one round.
#pragma once

#include <cstddef>
#include <span>

namespace linerec {

// Where the batch at bytes, which starts where a piece starts, ends: all of
// it when the input ends there; otherwise just after its last LF, or, in a
// line that has no LF in the batch, at a piece boundary counted from the
// line's start, never between a CR and an LF after it. What is left after
// it is at most a piece. Without the end of the input, bytes must hold more
// than max_piece bytes.
std::size_t batch_end(std::span<const char> bytes, bool input_ended);

// Where the first max_pieces pieces of bytes end, or bytes.size() when it
// holds no more: bytes start where a piece starts and end where one ends
// (batch_end). They are read in whole cut_blocks (over_read.hpp).
std::size_t pieces_end(std::span<const char> bytes, std::size_t max_pieces);

} // namespace linerec
