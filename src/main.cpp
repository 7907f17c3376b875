// linerec: converts a list, one entry per line, into 82-byte records, and
// echoes each record on standard output.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "convert.hpp"
#include "line_record.hpp"
#include "platform.hpp"

using namespace linerec;

namespace {

// Fixed buffers: memory does not grow with the input. Each output is a ring
// of blocks, written by a thread while the next is filled. Rings twice as
// large gain a few percent on short entries, for 6 MiB more (bench/README.md);
// an echo line mostly takes far less room than its record.
char input_buffer[1 << 18];
char record_space[4 << 20];
char echo_space[2 << 20];
constexpr std::size_t blocks_per_stream = 8;

[[noreturn]] void exit_with_message(const char* message, const char* name)
{
    std::fprintf(stderr, message, shown_name(name));
    std::exit(1);
}

bool is_usage_request(std::string_view arg)
{
    return arg == "?" || arg == "/?";
}

} // namespace

int main(int argc, char* argv[])
{
    prepare_process();
    const bool had_standard_output = standard_output_was_open();
    take_arguments(argc, argv);
    if (argc < 2 || (argc == 2 && is_usage_request(argv[1])))
        exit_with_message("Usage: %s input_filename output_filename\n", argc > 0 && *argv[0] ? argv[0] : "linerec");
    const char* input_name = argv[1];
    const char* output_name = argc > 2 ? argv[2] : nullptr;

    const int input = open_input(input_name);
    if (input < 0)
        exit_with_message("Unable to read %s\n", input_name);
    file_identity input_file = identify_file(input);
    if (input_file.kind == file_kind::directory)
        exit_with_message("Unable to read %s\n", input_name);
    // Whatever reaches standard error or standard output would change the
    // input; with standard error the input, not even a message can be given.
    const file_identity standard_output = identify_file(1), standard_error = identify_file(2);
    // The input is looked at once more after each file it is compared with,
    // so that a change between the looks shows.
    look_again(input, input_file);
    if (may_be_same_file(input_file, standard_error))
        std::exit(1);
    if (may_be_same_file(input_file, standard_output))
        exit_with_message("Unable to write %s\n", input_name);

    int output = 1;
    file_identity output_file = standard_output;
    if (output_name) {
        // Identified on the descriptor that will be written, before it is emptied.
        output = open_output(output_name);
        output_file = identify_file(output);
        look_again(input, input_file);
        if (output < 0 || may_be_same_file(output_file, input_file) || may_be_same_file(output_file, standard_output)
            || may_be_same_file(output_file, standard_error))
            exit_with_message("Unable to write %s\n", output_name);
        // Views of one file that no identifier ties together (an overlay's
        // names) are told by what reading them shows.
        if (look_like_one_file(output, input) || !truncate_output(output))
            exit_with_message("Unable to write %s\n", output_name);
    } else if (!had_standard_output) {
        // The null device stands in for it, and would swallow every record.
        std::exit(-1);
    }

    output_stream records({.fd = output, .space = record_space, .block_count = blocks_per_stream,
                           .whole_units = output_name ? record_size : 0,
                           .records_to_regular_file = output_file.kind == file_kind::regular});
    output_stream echo_lines({.fd = 1, .space = echo_space, .block_count = blocks_per_stream, .echo_of = &records});
    output_stream& echoes = output_name ? echo_lines : records;
    // Before the input waits, what is converted is written out: the echo
    // lines write out their records first.
    text_input in({.fd = input, .buffer = input_buffer, .regular_file = input_file.kind == file_kind::regular,
                   .listener = &echoes});
    const conversion_result counts = convert_lines(in, records, echoes);

    close_file(input);
    const bool output_failed = !records.finish() || close_file(output) != 0;
    if (output_name)
        echo_lines.finish();  // a lost echo line costs no record

    // A failed record write comes first in input order: every record is of
    // input before the read that failed.
    if (counts.read_failed && !output_failed)
        exit_with_message("Unable to read %s\n", input_name);
    if (counts.cut != 0 && !output_failed)
        std::fprintf(stderr, "Truncated fields in %" PRIu64 " of %" PRIu64 " records\n", counts.cut, counts.records);
    return output_failed ? -1 : 0;
}
