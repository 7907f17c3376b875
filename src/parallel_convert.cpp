#include "parallel_convert.hpp"

#include <algorithm>

#include "batch_pipeline.hpp"
#include "platform.hpp"
#include "round_writer.hpp"

namespace linerec {

namespace {

// Tells, once for every window_blocks blocks the records' stream queues,
// whether the converter has limited the run (hand_on_after).
class pace_watch {
public:
    pace_watch(const output_stream& records, const output_stream& echoes) : records_(records), echoes_(echoes) {}

    // Cheap between blocks: the converter asks before every piece.
    bool converter_limits()
    {
        if (records_.queued() == seen_)
            return false;
        seen_ = records_.queued();
        if (++blocks_ % window_blocks != 0)
            return false;
        const reading now = look();
        const window_finding finding{what_limited({now.time - start_.time, now.queued - start_.queued,
                                                   now.records - start_.records, now.echoes - start_.echoes}),
                                     blocks_ / window_blocks, start_.queued};
        start_ = now;
        return hand_on_after(finding, records_.capacity(), limited_last_);
    }

private:
    struct reading {
        std::chrono::steady_clock::time_point time;
        stream_pace records, echoes;
        std::uint64_t queued;
    };
    reading look() const
    {
        return {std::chrono::steady_clock::now(), records_.pace(), echoes_.pace(), records_.queued()};
    }

    const output_stream& records_;
    const output_stream& echoes_;
    std::uint64_t seen_ = 0;  // records_.queued() when last asked
    std::uint64_t blocks_ = 0;
    reading start_{};         // of the window
    bool limited_last_ = false;
};

} // namespace

parallel_settings program_settings()
{
    // From bench/run.py on 100 MB (docs/design.md): the gain stops at six
    // to eight converting threads, on short entries and long lines alike;
    // twelve are slower. 4,096 pieces hold a slice of 64 KiB of short
    // entries in one batch; a denser slice is cut into several. Larger
    // slices gain on long lines only, for memory.
    parallel_settings s;
    const std::size_t cpus = usable_cpus();
    s.threads = cpus < 2 ? 0 : std::min<std::size_t>(cpus, 8);
    s.slice_size = 64 << 10;
    s.max_pieces = 4096;
    s.batches = batches_in_flight(s.threads);
    return s;
}

std::size_t batches_in_flight(std::size_t threads)
{
    // Two for each thread, and enough that half of them, the rounds that
    // the records' writer may hold, are the blocks that wake it.
    return std::max<std::size_t>(2 * threads + 2, 2 * blocks_that_wake_writer(max_blocks) + 2);
}

limiter what_limited(const window_pace& w)
{
    const auto waited = w.records.converter_waited + w.echoes.converter_waited;
    // A writer that wrote nothing may be waiting for half a ring: no rate.
    if (waited * 16 >= w.time || w.records.written == 0 || w.queued == 0)
        return limiter::outputs;
    // Time a byte, the records' writer's against the converter's: the
    // writer's at most half of it means one thread converts at most half as
    // fast as the records go out; a quarter, a quarter as fast. Closer to
    // even, the two trade places from one window to the next.
    const double writer = std::chrono::duration<double>(w.records.writer_busy).count() / static_cast<double>(w.records.written);
    const double converter = std::chrono::duration<double>(w.time - waited).count() / static_cast<double>(w.queued);
    if (writer * 4 <= converter)
        return limiter::converter_by_far;
    if (writer * 2 <= converter)
        return limiter::converter;
    return limiter::outputs;
}

bool hand_on_after(const window_finding& w, std::size_t ring, bool& limited_last)
{
    limiter found = w.window == 1 ? limiter::outputs : w.found;
    if (found == limiter::converter && w.queued_before < ring)
        found = limiter::outputs;
    const bool hand_on = found == limiter::converter_by_far || (found == limiter::converter && limited_last);
    limited_last = found != limiter::outputs;
    return hand_on;
}

bool worth_converting_in_parallel(int fd, std::uint64_t from, std::uint64_t min_input)
{
    const std::uint64_t size = regular_file_size(fd);
    return size > from && size - from >= std::max<std::uint64_t>(min_input, 1);
}

conversion_result convert_input(text_input& in, output_stream& records, output_stream& echoes,
                                parallel_settings (*settings_now)())
{
    if (!in.regular_file())
        return convert_lines(in, records, echoes);
    pace_watch watch(records, echoes);
    parallel_settings settings;
    bool hand_on = false, watching = true;
    conversion_result counts = convert_pieces(
        [&]() -> std::optional<std::string_view> {
            if (watching && watch.converter_limits() && !in.ended()
                && worth_converting_in_parallel(in.fd(), in.offset())) {
                // Asked only now: a run that never needs them reads no CPU limits.
                settings = settings_now();
                watching = false;
                hand_on = settings.threads != 0;
                if (hand_on)
                    return std::nullopt;
            }
            return in.next_piece();
        },
        records, echoes);
    if (!hand_on || records.failed()) {
        counts.input_ended = in.ended();
        counts.read_failed = in.failed();
        return counts;
    }
    const conversion_result rest = convert_in_parallel(in, records, echoes, settings);
    counts.records += rest.records;
    counts.cut += rest.cut;
    counts.input_ended = rest.input_ended;
    counts.read_failed = rest.read_failed;
    return counts;
}

conversion_result convert_in_parallel(text_input& in, output_stream& records, output_stream& echoes,
                                      const parallel_settings& settings)
{
    if (settings.threads == 0 || in.ended())
        return convert_lines(in, records, echoes);
    const bool shared = &records == &echoes;
    conversion_result counts;
    {
        batch_pipeline pipeline(in.fd(), in.offset(), settings, shared);
        // Half the batches in the streams' hands, so that the converters
        // can work ahead.
        rounds_in_flight in_flight(pipeline, records, echoes, std::max<std::size_t>(settings.batches / 2, 1));
        if (in_flight.ready() && pipeline.start()) {
            write_rounds(pipeline, in_flight, records, counts);
            in_flight.wait_for_all();
            counts.input_ended = pipeline.input_ended();
            counts.read_failed = pipeline.read_failed();
            return counts;
        }
    }
    return convert_lines(in, records, echoes);
}

} // namespace linerec
