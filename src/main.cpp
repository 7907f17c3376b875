// linerec: converts a list, one entry per line, into 82-byte records, and
// echoes each record on standard output.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "convert.hpp"
#include "file_identity.hpp"
#include "line_record.hpp"
#include "over_read.hpp"
#include "platform.hpp"

using namespace linerec;

namespace {

// Fixed buffers: memory does not grow with the input. Each of the two
// workers converts a block of up to block_records records into its own
// room and writes it, while the other converts the next (bench/README.md).
// A record's echo line may be a little longer than the record.
constexpr std::size_t block_records = (1 << 20) / record_size;
char input_buffer[1 << 18];
char record_space[2][block_records * record_size];
char echo_space[2][block_records * max_echo_size + echo_reach];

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

    deepen_pipe(output);
    if (output != 1)
        deepen_pipe(1);
    // With records and echo lines on standard output together, a cut back
    // to whole records would cut an echo line.
    const run_outputs outputs{.records_fd = output, .echo_fd = output_name ? 1 : -1,
                              .whole_units = output_name ? record_size : 0,
                              .stops_wait_for_records = output_file.kind == file_kind::regular,
                              .one_worker = (output_file.kind == file_kind::character_device
                                             && standard_output.kind == file_kind::character_device)
                                  || !several_cpus()};
    const block_space spaces[2] = {{record_space[0], echo_space[0]}, {record_space[1], echo_space[1]}};
    piece_reader in({.fd = input, .buffer = input_buffer, .regular_file = input_file.kind == file_kind::regular});
    const conversion_result counts = convert_lines(in, outputs, spaces);

    close_file(input);
    // A lost echo line costs no record.
    const bool output_failed = counts.records_failed || close_file(output) != 0;

    // A failed record write comes first in input order: every record is of
    // input before the read that failed.
    if (counts.read_failed && !output_failed)
        exit_with_message("Unable to read %s\n", input_name);
    if (counts.cut != 0 && !output_failed)
        std::fprintf(stderr, "Truncated fields in %" PRIu64 " of %" PRIu64 " records\n", counts.cut, counts.records);
    return output_failed ? -1 : 0;
}
