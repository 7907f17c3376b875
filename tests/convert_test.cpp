#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "convert.hpp"
#include "record_bytes.hpp"

namespace {

struct conversion {
    std::string records, echoes;
    conversion_counts counts;
};

std::string contents(std::FILE* file)
{
    std::rewind(file);
    std::string bytes;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        bytes.append(chunk, n);
    std::fclose(file);
    return bytes;
}

// Converts through buffers of the given size; shared puts both in one stream.
conversion convert(const std::string& input, std::size_t buffer_size, bool shared)
{
    std::FILE* in_file = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in_file);
    std::rewind(in_file);
    std::vector<char> block(4096), record_space(buffer_size), echo_space(buffer_size);
    text_input in{in_file, block};
    output_buffer records{std::tmpfile(), record_space};
    output_buffer echo_lines{std::tmpfile(), echo_space};
    output_buffer& echoes = shared ? records : echo_lines;
    conversion result;
    result.counts = convert_lines(in, records, echoes);
    flush(records);
    flush(echo_lines);
    std::fclose(in_file);
    result.records = contents(records.stream);
    result.echoes = contents(echo_lines.stream);
    return result;
}

TEST(ConvertLines, EveryPieceGivesOneRecordAndEcho)
{
    const std::string long_word(60, 'w');
    const conversion c = convert("alpha beta gamma\n\n" + long_word + "\nlast", 1 << 16, false);
    EXPECT_EQ(c.records, record_bytes("alpha beta", "gamma") + record_bytes("", "") + record_bytes("", long_word.substr(0, 50))
                             + record_bytes("", "last"));
    EXPECT_EQ(c.echoes, "alpha beta -> gamma\n -> \n -> " + long_word.substr(0, 50) + "\n -> last\n");
    EXPECT_EQ(c.counts.records, 4u);
    EXPECT_EQ(c.counts.cut, 1u);
}

TEST(ConvertLines, SharedStreamPutsEachRecordBeforeItsEcho)
{
    const conversion c = convert("a b\nc d\n", 1 << 16, true);
    EXPECT_EQ(c.records, record_bytes("a", "b") + "a -> b\n" + record_bytes("c", "d") + "c -> d\n");
    EXPECT_EQ(c.echoes, "");
}

TEST(ConvertLines, SmallBuffersFlushWithoutLoss)
{
    std::string input;
    for (int i = 0; i < 3000; ++i)
        input += "entry number " + std::to_string(i) + "\n";
    for (bool shared : {false, true}) {
        const conversion big = convert(input, 1 << 20, shared);
        // The smallest buffers that hold one record and one echo line.
        const conversion small = convert(input, 82 + 86, shared);
        EXPECT_EQ(small.records, big.records);
        EXPECT_EQ(small.echoes, big.echoes);
        EXPECT_EQ(big.counts.records, 3000u);
    }
}

} // namespace
