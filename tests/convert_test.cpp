#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "convert.hpp"
#include "line_record.hpp"
#include "record_bytes.hpp"

using namespace linerec;

namespace {

struct conversion {
    std::string records, echoes;
    conversion_result counts;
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

std::FILE* file_holding(const std::string& bytes)
{
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fflush(file);
    std::rewind(file);
    return file;
}

// Converts through blocks of the given size and count; shared puts both in
// one stream.
conversion convert(const std::string& input, std::size_t block_size, bool shared, std::size_t blocks = 1,
                   std::size_t echo_block_size = 0, std::size_t echo_blocks = 0)
{
    std::FILE* in_file = file_holding(input);
    if (echo_block_size == 0) {
        echo_block_size = block_size;
        echo_blocks = blocks;
    }
    std::vector<char> block(4096), record_space(block_size * blocks), echo_space(echo_block_size * echo_blocks);
    std::FILE* record_file = std::tmpfile();
    std::FILE* echo_file = std::tmpfile();
    output_stream records({.fd = fileno(record_file), .space = record_space, .block_count = blocks,
                           .whole_units = shared ? std::size_t{0} : record_size, .records_to_regular_file = true});
    output_stream echo_lines({.fd = fileno(echo_file), .space = echo_space, .block_count = echo_blocks, .echo_of = &records});
    output_stream& echoes = shared ? records : echo_lines;
    text_input in({.fd = fileno(in_file), .buffer = block, .listener = &echoes});
    conversion result;
    result.counts = convert_lines(in, records, echoes);
    EXPECT_TRUE(records.finish());
    EXPECT_TRUE(echo_lines.finish());
    std::fclose(in_file);
    result.records = contents(record_file);
    result.echoes = contents(echo_file);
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
        EXPECT_EQ(big.counts.records, 3000u);
        // The smallest blocks that hold one record and one echo line, alone
        // and in a ring with a writer thread, and larger ones in a ring.
        // A record and the longest echo line, ended by a CR LF.
        constexpr std::size_t smallest = record_size + max_lead_text + echo_arrow.size() + max_last_word + 2;
        for (const auto& [size, count] : {std::pair{smallest, 1}, {smallest, 2}, {smallest, 8}, {std::size_t{4096}, 3}}) {
            const conversion small = convert(input, size, shared, count);
            EXPECT_EQ(small.records, big.records) << size << " x " << count;
            EXPECT_EQ(small.echoes, big.echoes) << size << " x " << count;
        }
    }
}

// The echo's writer waits for records, and the converter for the echo's
// writer: with rings of other sizes and counts, and long lines whose echo
// fills its blocks as fast as the records do, none waits for ever.
TEST(ConvertLines, RingsOfDifferentSizesNeverWaitOnEachOther)
{
    std::string input;
    for (int i = 0; i < 20000; ++i)
        input += std::string(30, 'a') + " " + std::string(44, 'b') + std::to_string(10000 + i) + "\n";
    const conversion big = convert(input, 1 << 20, false);
    struct rings {
        std::size_t record_block, record_blocks, echo_block, echo_blocks;
    };
    // Ten records a block, two, and a block a little over two records;
    // echo blocks of five lines of 85 bytes, of two lines and a little more.
    constexpr std::size_t ten = 10 * record_size, two = 2 * record_size, over_two = two + 4;
    for (const rings& r : {rings{ten, 8, 425, 8}, rings{two, 8, 200, 3}, rings{ten, 8, 4096, 1}, rings{over_two, 1, 300, 8},
                           rings{4096, 3, 168, 2}}) {
        const conversion small = convert(input, r.record_block, false, r.record_blocks, r.echo_block, r.echo_blocks);
        const std::string where = std::to_string(r.record_block) + " x " + std::to_string(r.record_blocks) + ", "
            + std::to_string(r.echo_block) + " x " + std::to_string(r.echo_blocks);
        EXPECT_TRUE(small.records == big.records) << where;
        EXPECT_TRUE(small.echoes == big.echoes) << where;
    }
}

// A stream whose writes fail, the way a full device fails them.
struct failing_output {
    std::FILE* device = std::fopen("/dev/full", "wb");
    std::vector<char> space;
    output_stream stream;
    failing_output(std::size_t block_size, std::size_t blocks, output_stream* echo_of = nullptr)
        : space(block_size * blocks),
          stream({.fd = fileno(device), .space = space, .block_count = blocks, .echo_of = echo_of})
    {
    }
    ~failing_output()
    {
        stream.finish();
        std::fclose(device);
    }
};

std::string numbered_lines(int count)
{
    std::string input;
    for (int i = 0; i < count; ++i)
        input += "entry " + std::to_string(i) + "\n";
    return input;
}

TEST(ConvertLines, FailedRecordWriteStopsTheRun)
{
    const std::string input = numbered_lines(100000);
    for (std::size_t blocks : {1, 2, 4, 8}) {
        std::FILE* in_file = file_holding(input);
        std::vector<char> block(4096), echo_space(1 << 12);
        std::FILE* echo_file = std::tmpfile();
        text_input in({.fd = fileno(in_file), .buffer = block});
        failing_output records(record_size * 10, blocks);
        output_stream echoes({.fd = fileno(echo_file), .space = echo_space, .echo_of = &records.stream});
        const conversion_result counts = convert_lines(in, records.stream, echoes);
        EXPECT_FALSE(records.stream.finish());
        EXPECT_FALSE(echoes.finish()) << "the lines of records that failed are dropped";
        // Found out within a block or two of the ring: the rest is not read.
        EXPECT_LE(counts.records, 10 * (blocks + 2)) << blocks << " blocks";
        EXPECT_FALSE(in.ended()) << blocks << " blocks";
        // No record reached the device, so no echo line may show one.
        EXPECT_EQ(contents(echo_file), "") << blocks << " blocks";
        std::fclose(in_file);
    }
}

TEST(ConvertLines, FailedEchoOnlyStopsTheEcho)
{
    const std::string input = numbered_lines(20000);
    const conversion whole = convert(input, 1 << 16, false);
    for (std::size_t blocks : {1, 3, 8}) {
        std::FILE* in_file = file_holding(input);
        std::FILE* record_file = std::tmpfile();
        std::vector<char> block(4096), record_space(4096 * blocks);
        text_input in({.fd = fileno(in_file), .buffer = block});
        output_stream records({.fd = fileno(record_file), .space = record_space, .block_count = blocks, .whole_units = record_size,
                               .records_to_regular_file = true});
        failing_output echoes(4096, blocks, &records);
        const conversion_result counts = convert_lines(in, records, echoes.stream);
        EXPECT_TRUE(records.finish());
        EXPECT_FALSE(echoes.stream.finish());
        EXPECT_EQ(counts.records, 20000u);
        EXPECT_EQ(contents(record_file), whole.records) << blocks << " blocks";
        std::fclose(in_file);
    }
}

// Writes past max_bytes fail with EFBIG, as under ulimit -f, while it lives.
struct file_size_limit {
    rlimit before{};
    void (*ignored)(int) = std::signal(SIGXFSZ, SIG_IGN);
    explicit file_size_limit(std::size_t max_bytes)
    {
        getrlimit(RLIMIT_FSIZE, &before);
        rlimit limit = before;
        limit.rlim_cur = std::min<rlim_t>(before.rlim_max, max_bytes);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, ignored);
    }
};

// A record file that stops growing in a later block of the ring: inside a
// record, at a record's end, and at a block's end. Whole records stay, and
// the echo shows none that is not in the file, with a writer thread for
// either ring or none.
TEST(ConvertLines, EchoShowsOnlyRecordsThatReachedTheFile)
{
    const std::string input = numbered_lines(40000);
    const conversion whole = convert(input, 1 << 16, false);
    constexpr std::size_t block = record_size * 50;  // a ring block holds 50 records
    for (const std::size_t limit : {9 * block + 41, 9 * block + record_size * 7, 9 * block, 21 * block})
        for (const auto& [record_blocks, echo_blocks] : {std::pair<std::size_t, std::size_t>{1, 1}, {4, 1}, {1, 4}, {4, 4}, {8, 3}}) {
            const std::string where = std::to_string(limit) + " bytes, " + std::to_string(record_blocks) + " x "
                + std::to_string(echo_blocks) + " blocks";
            std::FILE* in_file = file_holding(input);
            std::FILE* record_file = std::tmpfile();
            std::FILE* echo_file = std::tmpfile();
            std::vector<char> in_block(4096), record_space(block * record_blocks), echo_space(1000 * echo_blocks);
            text_input in({.fd = fileno(in_file), .buffer = in_block});
            output_stream records({.fd = fileno(record_file), .space = record_space, .block_count = record_blocks,
                                   .whole_units = record_size, .records_to_regular_file = true});
            output_stream echoes(
                {.fd = fileno(echo_file), .space = echo_space, .block_count = echo_blocks, .echo_of = &records});
            bool records_done = true;
            {
                const file_size_limit at_most(limit);
                convert_lines(in, records, echoes);
                records_done = records.finish();
                echoes.finish();
            }
            EXPECT_FALSE(records_done) << where;
            const std::string kept = contents(record_file), echo = contents(echo_file);
            EXPECT_EQ(kept.size(), limit / record_size * record_size) << where;
            EXPECT_TRUE(kept == whole.records.substr(0, kept.size())) << where;
            EXPECT_TRUE(echo == whole.echoes.substr(0, echo.size())) << "not a prefix of the whole echo, " << where;
            EXPECT_LE(static_cast<std::size_t>(std::count(echo.begin(), echo.end(), '\n')), kept.size() / record_size) << where;
            EXPECT_FALSE(echo.empty()) << "the blocks written before the failure are echoed, " << where;
            std::fclose(in_file);
        }
}

} // namespace
