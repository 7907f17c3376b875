// The parallel path's calling thread: it passes the rounds on to the
// streams in input order and releases each once the records' stream has
// written it, so that the output is the bytes of one sequential pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "batch_pipeline.hpp"
#include "convert.hpp"
#include "output_stream.hpp"

namespace linerec {

// Rounds passed on to the records' stream, which writes them from the
// slots' own buffers: at most limit at a time, each released once the
// stream has settled it. Echo lines are copied into their stream, whose
// blocks are larger than a round's: a slow reader of them then holds up no
// round. The destructor waits for every round, so that no writer reads a
// buffer after the pipeline has gone.
class rounds_in_flight {
public:
    rounds_in_flight(batch_pipeline& pipeline, output_stream& records, output_stream& echoes, std::size_t limit);
    ~rounds_in_flight() { wait_for_all(); }
    rounds_in_flight(const rounds_in_flight&) = delete;
    rounds_in_flight& operator=(const rounds_in_flight&) = delete;

    // False when its memory could not be had.
    bool ready() const { return rounds_ != nullptr; }

    // Makes room for one more round, releasing those the stream has
    // written, and waiting for the oldest while limit are in flight.
    void make_room() { release(limit_ - 1); }

    // Waits until every round is written out, or dropped, and released.
    void wait_for_all() { release(0); }

    // Passes a round on to the streams and counts it in flight.
    void pass_on(const round_result& r, const char* records_bytes, const char* echo_bytes);

private:
    void release(std::size_t keep);

    batch_pipeline& pipeline_;
    output_stream& records_;
    output_stream& echoes_;
    // The records' stream's queued() up to each round's end: a ring, count_
    // of them from first_.
    const std::unique_ptr<std::uint64_t[]> rounds_;
    const std::size_t limit_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

// Passes the rounds on to the streams in input order, until the last or a
// failed record write; counts what was converted.
void write_rounds(batch_pipeline& pipeline, rounds_in_flight& in_flight, output_stream& records, conversion_result& counts);

} // namespace linerec
