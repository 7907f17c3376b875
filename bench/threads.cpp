// linerec's conversion with a given number of converting threads, for
// bench/run.py to show where the gain stops; 0 converts on one thread, as
// small inputs are. Checks nothing the program checks on its names.
//   threads COUNT INPUT OUTPUT
#include <cstdio>
#include <cstdlib>

#include "convert.hpp"
#include "line_record.hpp"
#include "parallel_convert.hpp"
#include "platform.hpp"

namespace {

char input_buffer[1 << 18];
char record_space[8 << 20];
char echo_space[4 << 20];

} // namespace

using namespace linerec;

int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "Usage: %s COUNT INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    prepare_process();
    const int input = open_input(argv[2]);
    const int output = open_output(argv[3]);
    if (input < 0 || output < 0 || !empty_file(output))
        return 1;
    parallel_settings settings = program_settings();
    settings.threads = std::strtoul(argv[1], nullptr, 10);
    settings.batches = batches_in_flight(settings.threads);
    output_stream records({.fd = output, .space = record_space, .block_count = 8, .whole_units = record_size,
                           .records_to_regular_file = true});
    output_stream echoes({.fd = 1, .space = echo_space, .block_count = 8, .echo_of = &records});
    text_input in({.fd = input, .buffer = input_buffer, .regular_file = true, .listener = &echoes});
    const conversion_result counts = settings.threads == 0 ? convert_lines(in, records, echoes)
                                                           : convert_in_parallel(in, records, echoes, settings);
    const bool ok = records.finish() && echoes.finish() && !counts.read_failed;
    std::fprintf(stderr, "%llu records\n", static_cast<unsigned long long>(counts.records));
    return ok ? 0 : 1;
}
