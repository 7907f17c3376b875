// linerec: converts a list, one entry per line, into 82-byte records, and
// echoes each record on standard output.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "convert.hpp"
#include "platform.hpp"

namespace {

// Fixed buffers: memory does not grow with the input.
char input_block[1 << 18];
char record_space[1 << 20];
char echo_space[1 << 20];

[[noreturn]] void fail(const char* message, const char* name)
{
    std::fprintf(stderr, message, name);
    std::exit(1);
}

bool is_usage_request(std::string_view arg)
{
    return arg == "?" || arg == "/?";
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2 || (argc == 2 && is_usage_request(argv[1])))
        fail("Usage: %s input_filename output_filename\n", argc > 0 && *argv[0] ? argv[0] : "linerec");
    const char* input_name = argv[1];
    const char* output_name = argc > 2 ? argv[2] : nullptr;

    std::FILE* input = std::fopen(input_name, "rb");
    if (!input || is_directory(input))
        fail("Unable to read %s\n", input_name);

    std::FILE* output = stdout;
    if (output_name && (is_same_file(input, output_name) || !(output = std::fopen(output_name, "wb"))))
        fail("Unable to write %s\n", output_name);

    // linerec buffers for itself, in large blocks.
    set_binary_mode(stdout);
    std::setvbuf(output, nullptr, _IONBF, 0);
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    text_input in{input, input_block};
    output_buffer records{output, record_space};
    output_buffer echo_lines{stdout, echo_space};
    output_buffer& echoes = output == stdout ? records : echo_lines;
    const conversion_counts counts = convert_lines(in, records, echoes);

    std::fclose(input);
    flush(records);
    const bool output_failed = std::fclose(output) != 0 || records.failed;
    if (output != stdout)
        flush(echo_lines);  // a lost echo line costs no record

    if (in.failed)
        fail("Unable to read %s\n", input_name);
    if (counts.cut != 0)
        std::fprintf(stderr, "Truncated fields in %" PRIu64 " of %" PRIu64 " records\n", counts.cut, counts.records);
    return output_failed ? -1 : 0;
}
