#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "convert.hpp"
#include "line_record.hpp"
#include "over_read.hpp"
#include "record_bytes.hpp"

using namespace linerec;

namespace {

struct conversion {
    std::string records, echoes;
    conversion_result counts;
};

std::string contents(std::FILE* file)
{
    // The streams write through the descriptor and leave its offset at the end, so reading has to
    // start by going back.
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
    // text_input reads through the descriptor, so the bytes must leave the stdio buffer first, and
    // the offset must then go back to 0.
    std::fflush(file);
    std::rewind(file);
    return file;
}

// Room for two workers' blocks, records_size and echo_size bytes each.
struct two_blocks {
    std::vector<char> records, echo;
    block_space spaces[2];
    two_blocks(std::size_t records_size, std::size_t echo_size) : records(2 * records_size), echo(2 * echo_size)
    {
        for (std::size_t i = 0; i < 2; ++i)
            spaces[i] = {std::span(records).subspan(i * records_size, records_size),
                         std::span(echo).subspan(i * echo_size, echo_size)};
    }
};

// An input in a file, read through a piece reader and converted into two
// workers' blocks of the given sizes.
struct reading {
    std::FILE* file;
    std::vector<char> buffer = std::vector<char>(4096);
    piece_reader in;
    explicit reading(const std::string& input) : file(file_holding(input)), in({.fd = fileno(file), .buffer = buffer}) {}
    reading(const reading&) = delete;
    ~reading() { std::fclose(file); }
    conversion_result into(const run_outputs& out, std::size_t records_block, std::size_t echo_block)
    {
        two_blocks room(records_block, echo_block);
        return convert_lines(in, out, room.spaces);
    }
};

// Converts through blocks of the given sizes; shared puts both on one output.
conversion convert(const std::string& input, std::size_t block_size, bool shared, std::size_t echo_block_size = 0)
{
    std::FILE* record_file = std::tmpfile();
    std::FILE* echo_file = std::tmpfile();
    const run_outputs out{.records_fd = fileno(record_file), .echo_fd = shared ? -1 : fileno(echo_file),
                          .whole_units = shared ? std::size_t{0} : record_size, .stops_wait_for_records = true};
    conversion result;
    result.counts = reading(input).into(out, block_size, echo_block_size ? echo_block_size : block_size);
    EXPECT_FALSE(result.counts.records_failed);
    EXPECT_FALSE(result.counts.echo_failed);
    result.records = contents(record_file);
    result.echoes = contents(echo_file);
    return result;
}

// The last word of a line goes to the second field and the rest to the first, so a line of one
// word leaves the first empty. The 60 letters lose 10 to the 50-byte field, which is the one cut
// counted. The empty line and the last line without a line feed still give a record each.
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

// Where blocks end must not matter, nor which worker converts or writes
// which block: from the smallest blocks that hold one record and its echo
// line to large ones, with echo blocks that fill before the records' do.
TEST(ConvertLines, BlocksOfEverySizeGiveTheSameBytes)
{
    std::string input;
    for (int i = 0; i < 3000; ++i)
        input += "entry number " + std::to_string(i) + "\n";
    // Echo lines of 85 bytes, longer than their records.
    for (int i = 0; i < 3000; ++i)
        input += std::string(30, 'a') + " " + std::string(44, 'b') + std::to_string(10000 + i) + "\n";
    constexpr std::size_t smallest = record_size + echo_reach;
    struct sizes {
        std::size_t records, echo;
    };
    for (bool shared : {false, true}) {
        const conversion big = convert(input, 1 << 20, shared);
        EXPECT_EQ(big.counts.records, 6000u);
        for (const sizes& s : {sizes{smallest, smallest}, {smallest + 1, 4096}, {10 * record_size, 425 + echo_reach},
                               {4096, 168 + echo_reach}, {1 << 16, 1 << 16}}) {
            const conversion small = convert(input, s.records, shared, s.echo);
            EXPECT_TRUE(small.records == big.records) << s.records << ", " << s.echo;
            EXPECT_TRUE(small.echoes == big.echoes) << s.records << ", " << s.echo;
        }
    }
}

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
    for (std::size_t block : {record_size + echo_reach, 10 * record_size, std::size_t{4096}}) {
        std::FILE* device = std::fopen("/dev/full", "wb");
        std::FILE* echo_file = std::tmpfile();
        reading from(input);
        const conversion_result counts = from.into({.records_fd = fileno(device), .echo_fd = fileno(echo_file)}, block, 4096);
        EXPECT_TRUE(counts.records_failed);
        // Found out within a block or two: the rest is not read.
        EXPECT_LE(counts.records * record_size, 3 * block) << block << " bytes a block";
        EXPECT_FALSE(from.in.ended()) << block << " bytes a block";
        // No record reached the device, so no echo line may show one.
        EXPECT_EQ(contents(echo_file), "") << block << " bytes a block";
        std::fclose(device);
    }
}

TEST(ConvertLines, FailedEchoOnlyStopsTheEcho)
{
    const std::string input = numbered_lines(20000);
    const conversion whole = convert(input, 1 << 16, false);
    for (std::size_t block : {record_size + echo_reach, std::size_t{4096}}) {
        std::FILE* record_file = std::tmpfile();
        std::FILE* device = std::fopen("/dev/full", "wb");
        const conversion_result counts = reading(input).into(
            {.records_fd = fileno(record_file), .echo_fd = fileno(device), .whole_units = record_size}, block, block);
        EXPECT_FALSE(counts.records_failed);
        EXPECT_TRUE(counts.echo_failed);
        EXPECT_EQ(counts.records, 20000u);
        EXPECT_EQ(contents(record_file), whole.records) << block << " bytes a block";
        std::fclose(device);
    }
}

// Writes past max_bytes fail with EFBIG, as under ulimit -f, while it lives.
struct file_size_limit {
    rlimit before{};
    // Initialized before the constructor's body lowers the limit, because the default action of
    // SIGXFSZ ends the process. It holds the earlier handler, to be put back.
    void (*ignored)(int) = std::signal(SIGXFSZ, SIG_IGN);
    explicit file_size_limit(std::size_t max_bytes)
    {
        getrlimit(RLIMIT_FSIZE, &before);
        rlimit limit = before;
        // Only the soft limit goes down, and not above the hard one, which setrlimit would refuse.
        // With the hard limit kept, the destructor can raise the soft one again without
        // privileges.
        limit.rlim_cur = std::min<rlim_t>(before.rlim_max, max_bytes);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, ignored);
    }
};

// A record file that stops growing in a later block: inside a record, at a
// record's end, and at a block's end, in a block of either worker. Whole
// records stay, and the echo shows none that is not in the file.
TEST(ConvertLines, EchoShowsOnlyRecordsThatReachedTheFile)
{
    const std::string input = numbered_lines(40000);
    const conversion whole = convert(input, 1 << 16, false);
    constexpr std::size_t block = record_size * 50;  // a block holds 50 records
    for (const std::size_t limit : {9 * block + 41, 9 * block + record_size * 7, 9 * block, 10 * block, 21 * block}) {
        const std::string where = std::to_string(limit) + " bytes";
        std::FILE* record_file = std::tmpfile();
        std::FILE* echo_file = std::tmpfile();
        reading from(input);
        conversion_result counts;
        {
            const file_size_limit at_most(limit);
            counts = from.into({.records_fd = fileno(record_file), .echo_fd = fileno(echo_file), .whole_units = record_size,
                                .stops_wait_for_records = true},
                               block, 50 * max_echo_size + echo_reach);
        }
        EXPECT_TRUE(counts.records_failed) << where;
        const std::string kept = contents(record_file), echo = contents(echo_file);
        EXPECT_EQ(kept.size(), limit / record_size * record_size) << where;
        EXPECT_TRUE(kept == whole.records.substr(0, kept.size())) << where;
        EXPECT_TRUE(echo == whole.echoes.substr(0, echo.size())) << "not a prefix of the whole echo, " << where;
        EXPECT_LE(static_cast<std::size_t>(std::count(echo.begin(), echo.end(), '\n')), kept.size() / record_size) << where;
        EXPECT_FALSE(echo.empty()) << "the blocks written before the failure are echoed, " << where;
    }
}

} // namespace
