/*
 * Each round goes through a loop of making room, fetching and passing on, while a ring of stream
 * positions tells when the oldest can be released to the pipeline.
 */
#include "round_writer.hpp"

#include <cassert>
#include <new>

namespace linerec {

// A failed allocation leaves rounds_ null instead of throwing, so ready() must be checked before
// the first pass_on().
rounds_in_flight::rounds_in_flight(batch_pipeline& pipeline, output_stream& records, output_stream& echoes,
                                   std::size_t limit)
    : pipeline_(pipeline), records_(records), echoes_(echoes), rounds_(new (std::nothrow) std::uint64_t[limit]),
      limit_(limit)
{
    assert(limit >= 1);
}

void rounds_in_flight::pass_on(const round_result& r, const char* records_bytes, const char* echo_bytes)
{
    assert(count_ < limit_);
    // With limit_ 4, first_ 3 and count_ 2, the entry filled is (3 + 2) % 4 = 1.
    rounds_[(first_ + count_++) % limit_] = pass_to_streams(r, records_bytes, echo_bytes, records_, echoes_);
}

// Releases rounds in order until at most keep are in flight, and then
// those already written.
void rounds_in_flight::release(std::size_t keep)
{
    while (count_ != 0) {
        const std::uint64_t oldest_end = rounds_[first_];
        // Above keep the oldest round is waited for; at or below it, only settled rounds go.
        if (count_ <= keep && !records_.settled(oldest_end))
            return;
        records_.wait_until_settled(oldest_end);
        pipeline_.release_round();
        first_ = (first_ + 1) % limit_;
        --count_;
    }
}

void write_rounds(batch_pipeline& pipeline, rounds_in_flight& in_flight, output_stream& records, conversion_result& counts)
{
    const char* records_bytes = nullptr;
    const char* echo_bytes = nullptr;
    while (!records.failed()) {
        in_flight.make_room();
        const round_result* r = pipeline.next_round(records_bytes, echo_bytes);
        if (!r)
            return;
        in_flight.pass_on(*r, records_bytes, echo_bytes);
        counts.records += r->counts.records;
        counts.cut += r->counts.cut;
    }
    // Reached only after a failed record write.
    pipeline.stop();
}

} // namespace linerec
