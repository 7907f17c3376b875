#include "parallel_convert.hpp"

#include <algorithm>

#include "batch_pipeline.hpp"
#include "platform.hpp"
#include "round_writer.hpp"

namespace linerec {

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

bool worth_converting_in_parallel(int fd, std::uint64_t min_input)
{
    return regular_file_size(fd) >= std::max<std::uint64_t>(min_input, 1);
}

conversion_result convert_in_parallel(text_input& in, output_stream& records, output_stream& echoes,
                                      const parallel_settings& settings)
{
    if (settings.threads == 0)
        return convert_lines(in, records, echoes);
    const bool shared = &records == &echoes;
    conversion_result counts;
    {
        batch_pipeline pipeline(in.fd(), settings, shared);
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
