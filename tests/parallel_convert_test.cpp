#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "batch_cut.hpp"
#include "batch_pipeline.hpp"
#include "convert.hpp"
#include "line_record.hpp"
#include "over_read.hpp"
#include "parallel_convert.hpp"
#include "text_input.hpp"

using namespace std::string_literals;
using namespace linerec;

namespace {

// Many cases below turn on 81 bytes, the length of a piece cut from a line with no line feed in
// it.
const std::string x81(81, 'x');

std::string xs(std::size_t n)
{
    return std::string(n, 'x');
}

// end is the length batch_end must return for bytes; what lies after it is left for a later batch.
struct cut_case {
    const char* name;
    std::string bytes;
    bool input_ended;
    std::size_t end;
};

void PrintTo(const cut_case& c, std::ostream* os)
{
    *os << c.name;
}

// After the last line feed, whole pieces of 81 bytes are taken only while at least one byte
// follows them. So 200 bytes without a line feed give 162, but 162 give only 81. With "a\n" and
// 300 letters, three pieces follow the line: 2 + 243 = 245, and 57 bytes stay. A rest shorter than
// a piece, such as the 50 bytes after offset 91, stays as it is. Once the input has ended,
// everything is taken.
const cut_case cut_cases[] = {
    {"after_the_last_lf", "a\n" + xs(100) + "\ntail", false, 103},
    {"lf_last", xs(90) + "\n", false, 91},
    {"crlf_last", xs(90) + "\r\n", false, 92},
    {"short_rest_after_lf", xs(90) + "\n" + xs(50), false, 91},
    {"cr_after_lf_stays_with_its_line", xs(90) + "\nabc\r", false, 91},
    {"long_rest_in_whole_pieces_from_line_start", "a\n" + xs(300), false, 2 + 3 * 81},
    {"rest_of_a_piece_and_a_byte", "a\n" + xs(82), false, 2 + 81},
    {"no_lf_whole_pieces", xs(200), false, 162},
    {"no_lf_a_byte_stays_after_the_pieces", xs(162), false, 81},
    {"no_lf_cr_last_may_start_crlf", xs(161) + "\r", false, 81},
    {"cr_at_piece_end_before_a_byte", xs(80) + "\r" + xs(81), false, 81},
    {"bare_lfs", std::string(100, '\n'), false, 100},
    {"input_ended_takes_all", "a\nb", true, 3},
    {"input_ended_no_lf", xs(200), true, 200},
    {"input_ended_after_a_cr", xs(100) + "\r", true, 101},
};

class BatchEnd : public testing::TestWithParam<cut_case> {};

TEST_P(BatchEnd, CutsWherePiecesStartAfresh)
{
    const cut_case& c = GetParam();
    // The block is read past its end, as the converter reads it.
    std::string block = c.bytes + std::string(piece_reach, '\0');
    // The view ends at c.bytes.size(), so the padding can be read but is no part of the block.
    EXPECT_EQ(batch_end({block.data(), c.bytes.size()}, c.input_ended), c.end);
}

INSTANTIATE_TEST_SUITE_P(Table, BatchEnd, testing::ValuesIn(cut_cases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Where the first max_pieces pieces end, by taking them one by one.
std::size_t pieces_taken(const std::string& bytes, std::size_t max_pieces)
{
    std::string padded = bytes + std::string(piece_reach, '\0');
    // take_piece moves begin past the piece it takes; both the end of the loop and the result rest
    // on that.
    std::size_t begin = 0, nul_at = bytes.size();
    for (std::size_t n = 0; n < max_pieces && begin < bytes.size(); ++n)
        take_piece(padded.data(), begin, bytes.size(), nul_at);
    return begin;
}

// The bytes as a batch lies in its slice: followed by more LFs, which no
// count may take in.
std::size_t pieces_end_of(const std::string& bytes, std::size_t max_pieces)
{
    const std::string padded = bytes + std::string(piece_reach, '\n');
    return pieces_end({padded.data(), bytes.size()}, max_pieces);
}

struct pieces_case {
    const char* name;
    std::string bytes;
};

void PrintTo(const pieces_case& c, std::ostream* os)
{
    *os << c.name;
}

std::string repeated(const std::string& line, std::size_t times)
{
    std::string bytes;
    for (std::size_t i = 0; i < times; ++i)
        bytes += line;
    return bytes;
}

// Each input is tried with every count of pieces, so what matters is where its line ends fall.
// With 63 letters before it, a CR sits at offset 63 and its LF at 64. The s suffix keeps the NULs:
// "a\0b\n"s is four bytes, where a plain literal made into a string would end at the first NUL.
const pieces_case pieces_cases[] = {
    {"bare_lfs_across_blocks", std::string(300, '\n')},
    {"crlf_only", repeated("\r\n", 150)},
    {"one_letter_lines", repeated("a\n", 150)},
    {"long_line_in_whole_pieces", xs(400) + "\n" + xs(5) + "\n"},
    {"crlf_after_80_is_one_piece", repeated(xs(80) + "\r\n", 5)},
    {"lf_after_81_is_a_piece_of_its_own", repeated(x81 + "\n", 5)},
    {"crlf_after_81_is_a_piece_of_its_own", repeated(x81 + "\r\n", 5)},
    {"crlf_after_161", repeated(xs(161) + "\r\n", 4)},
    {"long_line_across_a_block_with_short_ones", xs(100) + "\n" + repeated("ab\n", 30) + xs(200) + "\r\n"},
    {"cr_before_a_block_start", xs(63) + "\r\n" + xs(90) + "\r\n"},
    {"nuls_count_as_text", repeated("a\0b\n"s, 40) + xs(100) + "\0\n"s},
    {"no_lf_at_the_end", "a\nb\n" + xs(200)},
    {"no_lf_at_all", xs(500)},
    {"empty", ""},
};

class PiecesEnd : public testing::TestWithParam<pieces_case> {};

TEST_P(PiecesEnd, EndsWhereTakingThatManyPiecesEnds)
{
    const std::string& bytes = GetParam().bytes;
    // A piece is at least one byte, so asking for one more than there are bytes takes the whole
    // input. The assertion makes sure of that before single counts are compared.
    const std::size_t all = pieces_taken(bytes, bytes.size() + 1);
    ASSERT_EQ(all, bytes.size());
    // The count runs past the last piece, where both functions must stay at the end of the input.
    for (std::size_t max_pieces = 1; max_pieces <= bytes.size() + 1; ++max_pieces)
        ASSERT_EQ(pieces_end_of(bytes, max_pieces), pieces_taken(bytes, max_pieces)) << max_pieces << " pieces";
}

INSTANTIATE_TEST_SUITE_P(Table, PiecesEnd, testing::ValuesIn(pieces_cases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Lines of every length up to a few pieces, LF or CR LF, in a seeded mix.
TEST(PiecesEnd, MixedLinesEndWhereTakingThatManyPiecesEnds)
{
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t n) {
        // The fixed seed gives the same lines on every run. Unsigned arithmetic wraps at 32 bits,
        // and the low 8 bits are dropped because they repeat in short cycles. n must not be 0.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    std::string bytes;
    while (bytes.size() < 6000) {
        const std::uint32_t shape = next(4);
        // Shape 0 gives lines of 0 to 2 letters, shape 1 gives 78 to 85, on both sides of the
        // 81-byte piece, and shapes 2 and 3 give 0 to 259.
        const std::size_t length = shape == 0 ? next(3) : shape == 1 ? 78 + next(8) : next(260);
        bytes += xs(length) + (next(2) ? "\r\n" : "\n");
    }
    for (std::size_t max_pieces = 1; max_pieces <= 400; ++max_pieces)
        ASSERT_EQ(pieces_end_of(bytes, max_pieces), pieces_taken(bytes, max_pieces)) << max_pieces << " pieces";
}

struct conversion {
    std::string records, echoes;
    conversion_result counts;
};

// Closes the descriptor too, so a file can be read back only once. Seeking to the end gives the
// size, and pread reads from offset 0 wherever the writes left the offset.
std::string contents(int fd)
{
    std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return bytes;
}

int file_holding(const std::string& bytes)
{
    std::FILE* file = std::tmpfile();
    // fclose closes the stream's own descriptor, so the duplicate is what keeps the temporary file
    // alive; the file is gone once the caller closes it.
    const int fd = dup(fileno(file));
    std::fclose(file);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The write left the offset at the end, where a reader would find nothing.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Converts sequentially (no settings) or in parallel, after the first
// pieces_first pieces on one thread; shared puts records and echo lines in
// one stream.
conversion convert(const std::string& input, const parallel_settings* settings, bool shared,
                   std::size_t stream_block = 4096, std::size_t stream_blocks = 3, std::size_t pieces_first = 0)
{
    const int in_fd = file_holding(input);
    std::vector<char> block(1 << 16), record_space(stream_block * stream_blocks), echo_space(stream_block * stream_blocks);
    const int record_file = file_holding(""), echo_file = file_holding("");
    output_stream records({.fd = record_file, .space = record_space, .block_count = stream_blocks,
                           .whole_units = shared ? std::size_t{0} : record_size, .records_to_regular_file = true});
    output_stream echo_lines({.fd = echo_file, .space = echo_space, .block_count = stream_blocks, .echo_of = &records});
    output_stream& echoes = shared ? records : echo_lines;
    text_input in({.fd = in_fd, .buffer = block, .regular_file = true, .listener = &echoes});
    conversion result;
    if (settings && pieces_first != 0) {
        std::size_t taken = 0;
        const conversion_result first = convert_pieces(
            [&]() -> std::optional<std::string_view> {
                return taken++ < pieces_first ? in.next_piece() : std::nullopt;
            },
            records, echoes);
        result.counts = convert_in_parallel(in, records, echoes, *settings);
        result.counts.records += first.records;
        result.counts.cut += first.cut;
    } else {
        result.counts = settings ? convert_in_parallel(in, records, echoes, *settings)
                                 : convert_lines(in, records, echoes);
    }
    EXPECT_TRUE(records.finish());
    EXPECT_TRUE(echo_lines.finish());
    close(in_fd);
    result.records = contents(record_file);
    result.echoes = contents(echo_file);
    return result;
}

// Inputs whose pieces straddle blocks of every small size.
std::vector<std::pair<std::string, std::string>> inputs()
{
    std::string numbered, long_lines, crlf_everywhere, nuls;
    // i % 7 is 0 for one line in seven, which then ends in CR LF.
    for (int i = 0; i < 3000; ++i)
        numbered += "entry number " + std::to_string(i) + (i % 7 ? "\n" : "\r\n");
    // The first word has 0 to 399 letters (i = 57 gives 399), so a line takes anything from one
    // piece to several.
    for (int i = 0; i < 200; ++i)
        long_lines += std::string(static_cast<std::size_t>(i * 7 % 400), static_cast<char>('a' + i % 26)) + " w"
            + std::to_string(i) + (i % 3 ? "\r" : "") + "\n";
    for (int i = 0; i < 600; ++i)
        crlf_everywhere += xs(static_cast<std::size_t>(i % 170)) + "\r\n";
    for (int i = 0; i < 500; ++i)
        nuls += "a\0b c\0"s + xs(static_cast<std::size_t>(i % 90)) + "\n";
    // Runs of bare line feeds or CR LF pairs, one or two blocks long at the
    // larger settings, between blocks of entries: blocks cut into many
    // batches, alone, in a row and beside blocks that are not.
    std::string dense_and_normal;
    // Run 0 adds 4,096 line feeds, run 1 adds 8,192 and 3,000 CR LF pairs, and run 2 the first
    // 5,000 bytes of the numbered lines, which may stop in the middle of a line.
    for (int run = 0; run < 12; ++run) {
        dense_and_normal += run % 3 == 2 ? numbered.substr(0, 5000u * static_cast<std::size_t>(run % 2 + 1))
                                         : std::string(4096u * static_cast<std::size_t>(run % 4 + 1), '\n');
        if (run % 4 == 1)
            for (int i = 0; i < 3000; ++i)
                dense_and_normal += "\r\n";
    }
    std::string crlf_only, one_letter_lines;
    for (int i = 0; i < 4000; ++i)
        crlf_only += "\r\n";
    for (int i = 0; i < 6000; ++i)
        one_letter_lines += std::string(1, static_cast<char>('a' + i % 26)) + "\n";
    // Keep the numbered lines first: the test of the smallest streams takes them by index 0.
    return {
        {"numbered", numbered},
        {"long_lines", long_lines},
        {"crlf_everywhere", crlf_everywhere},
        {"nuls", nuls},
        {"bare_lfs", std::string(5000, '\n')},
        {"crlf_only", crlf_only},
        {"one_letter_lines", one_letter_lines},
        {"lone_crs", std::string(9000, '\r') + "\n"},
        {"dense_and_normal_blocks", dense_and_normal},
        {"one_long_line", xs(20000) + "\r"},
        {"ctrl_z_in_a_later_block", numbered.substr(0, 20000) + "\x1a" + numbered},
        {"no_lf_at_the_end", numbered + "last words"},
        {"empty", ""},
    };
}

TEST(ConvertInParallel, SameBytesAsOneThreadWhateverTheBlocks)
{
    // These go from one thread with a single piece to a batch up to slices that hold thousands of
    // short lines. A slice of 82 bytes just holds a piece of 81 and the byte that has to follow
    // before it can be cut.
    const parallel_settings settings[] = {
        {.threads = 1, .slice_size = 82, .max_pieces = 1, .batches = 2},
        {.threads = 3, .slice_size = 97, .max_pieces = 4, .batches = 3},
        {.threads = 6, .slice_size = 128, .max_pieces = 2, .batches = 2},
        {.threads = 2, .slice_size = 250, .max_pieces = 6, .batches = 5},
        {.threads = 4, .slice_size = 4096, .max_pieces = 300, .batches = 9},
        {.threads = 4, .slice_size = 1 << 16, .max_pieces = 4096, .batches = 10},
    };
    for (const auto& [name, input] : inputs())
        for (bool shared : {false, true}) {
            const conversion one = convert(input, nullptr, shared);
            for (const parallel_settings& s : settings) {
                const conversion many = convert(input, &s, shared);
                const std::string where = name + (shared ? ", shared" : "") + ", blocks of " + std::to_string(s.slice_size);
                EXPECT_EQ(many.records, one.records) << where;
                EXPECT_EQ(many.echoes, one.echoes) << where;
                // The output bytes do not show which fields were cut, so the counts are compared
                // as well.
                EXPECT_EQ(many.counts.records, one.counts.records) << where;
                EXPECT_EQ(many.counts.cut, one.counts.cut) << where;
                EXPECT_EQ(many.counts.input_ended, one.counts.input_ended) << where;
                EXPECT_FALSE(many.counts.read_failed) << where;
            }
        }
}

// Handed on to the converting threads midway, after any piece: a piece of
// a long line, a CR LF, the last piece before a Ctrl-Z or the end.
TEST(ConvertInParallel, SameBytesWhenHandedOnAfterAnyPiece)
{
    const parallel_settings s{.threads = 3, .slice_size = 250, .max_pieces = 40, .batches = 3};
    for (const auto& [name, input] : inputs())
        for (bool shared : {false, true}) {
            const conversion one = convert(input, nullptr, shared);
            const std::size_t pieces = one.counts.records;
            // Every piece of the first few, then some ten further on, and the last.
            for (std::size_t first = 1; first <= pieces + 1; first += first < 12 || first + 2 >= pieces ? 1 : pieces / 10 + 1) {
                const conversion many = convert(input, &s, shared, 4096, 3, first);
                const std::string where = name + (shared ? ", shared" : "") + ", after " + std::to_string(first);
                ASSERT_EQ(many.records, one.records) << where;
                ASSERT_EQ(many.echoes, one.echoes) << where;
                ASSERT_EQ(many.counts.records, one.counts.records) << where;
                ASSERT_EQ(many.counts.cut, one.counts.cut) << where;
                ASSERT_EQ(many.counts.input_ended, one.counts.input_ended) << where;
            }
        }
}

// The pace that hands a run on to the converting threads: the records'
// writer's time a byte half the converter's or less, or a quarter, with the
// converter hardly ever waiting for either stream.
TEST(ConvertInParallel, ConverterLimitsWhereTheRecordsWriterIsFaster)
{
    using ms = std::chrono::milliseconds;
    constexpr std::uint64_t mib = 1 << 20;
    struct pace_case {
        const char* name;
        ms writer_busy;
        std::uint64_t written;  // by the records' writer, against 4 MiB queued in 100 ms
        ms records_converter_waited, echoes_converter_waited;
        limiter found;
    };
    const pace_case cases[] = {
        {"writer_as_fast", ms(100), 4 * mib, ms(0), ms(0), limiter::outputs},
        {"writer_faster_by_a_third", ms(75), 4 * mib, ms(0), ms(0), limiter::outputs},
        {"writer_twice_as_fast", ms(50), 4 * mib, ms(0), ms(0), limiter::converter},
        {"writer_three_times_as_fast", ms(33), 4 * mib, ms(0), ms(0), limiter::converter},
        {"writer_four_times_as_fast", ms(25), 4 * mib, ms(0), ms(0), limiter::converter_by_far},
        // A writer that caught up on a backlog: its rate, not its share of the time.
        {"writer_busy_throughout_on_a_backlog", ms(100), 8 * mib, ms(0), ms(0), limiter::converter},
        {"writer_idle_on_half_a_ring", ms(30), 4 * mib / 8, ms(0), ms(0), limiter::outputs},
        {"writer_wrote_nothing", ms(0), 0, ms(0), ms(0), limiter::outputs},
        {"converter_waits_for_records", ms(10), 4 * mib, ms(7), ms(0), limiter::outputs},
        {"converter_waits_for_the_echo", ms(10), 4 * mib, ms(0), ms(7), limiter::outputs},
        // 94 ms converting: the waits are left out of the converter's time.
        {"converter_waits_a_moment", ms(23), 4 * mib, ms(3), ms(3), limiter::converter_by_far},
        {"converter_waits_a_moment_writer_slower", ms(48), 4 * mib, ms(3), ms(3), limiter::outputs},
    };
    for (const pace_case& c : cases) {
        const window_pace w{.time = ms(100),
                            .queued = 4 * mib,
                            .records = {c.records_converter_waited, c.writer_busy, c.written},
                            .echoes = {c.echoes_converter_waited, ms(0), 0}};
        EXPECT_EQ(what_limited(w), c.found) << c.name;
    }
}

// Window by window, when the rest goes to the converting threads: a
// moment's stall, the writers' start and the cold ring never hand it on.
TEST(ConvertInParallel, HandsOnOnlyWhereTheConverterKeepsLimiting)
{
    constexpr std::size_t ring = 1000;
    struct window {
        limiter found;
        std::uint64_t queued_before = ring;  // the ring filled once
    };
    struct sequence_case {
        const char* name;
        std::vector<window> windows;  // from the second on
        std::vector<bool> hand_on;    // after each
        window first = {limiter::outputs, 0};
    };
    constexpr limiter outputs = limiter::outputs, converter = limiter::converter, by_far = limiter::converter_by_far;
    const sequence_case cases[] = {
        {"by_far_at_once", {{by_far}}, {true}},
        {"by_far_before_the_ring_filled", {{by_far, ring - 1}}, {true}},
        {"by_far_in_the_first_window", {{by_far, 0}}, {true}, {by_far, 0}},
        {"converter_twice_in_a_row", {{converter}, {converter}}, {false, true}},
        {"converter_after_by_far_in_the_first", {{converter}}, {false}, {by_far, ring}},
        // A hand-on that was not worth it (too little left): watching goes on.
        {"converter_after_by_far", {{by_far}, {converter}}, {true, true}},
        {"converter_after_outputs", {{converter}, {outputs}, {converter}, {converter}}, {false, false, false, true}},
        {"converter_before_the_ring_filled", {{converter, ring - 1}, {converter}, {converter}}, {false, false, true}},
        {"outputs_throughout", {{outputs}, {outputs}}, {false, false}},
    };
    for (const sequence_case& c : cases) {
        bool limited_last = false;
        EXPECT_FALSE(hand_on_after({c.first.found, 1, c.first.queued_before}, ring, limited_last)) << c.name;
        for (std::size_t i = 0; i < c.windows.size(); ++i) {
            const window& w = c.windows[i];
            EXPECT_EQ(hand_on_after({w.found, i + 2, w.queued_before}, ring, limited_last), c.hand_on[i])
                << c.name << ", window " << i + 2;
        }
    }
}

// The pool grows by one once the calling thread has taken a round for each
// converter running since the last one joined, up to the threads allowed.
TEST(BatchPipeline, ConverterMayJoinOnceTheRunningHaveEachConvertedARound)
{
    struct join_case {
        std::size_t running, threads;
        std::uint64_t rounds_since_last;
        bool joins;
    };
    for (const join_case& c : {join_case{1, 8, 0, false}, join_case{1, 8, 1, true}, join_case{2, 8, 1, false},
                               join_case{2, 8, 2, true}, join_case{7, 8, 7, true}, join_case{7, 8, 6, false},
                               join_case{8, 8, 100, false}, join_case{1, 1, 5, false}}) {
        EXPECT_EQ(converter_may_join(c.running, c.threads, c.rounds_since_last), c.joins)
            << c.running << " running of " << c.threads << ", " << c.rounds_since_last << " rounds since";
    }
}

// Converters join one at a time, each once the calling thread has taken a
// round for each converter running since the last one joined, however long
// the rounds take to come: after eight rounds, four at most.
TEST(BatchPipeline, ConvertersJoinAsTheRoundsGo)
{
    std::string input;
    for (int i = 0; input.size() < (4u << 20); ++i)
        input += "entry number " + std::to_string(i) + "\n";
    const int fd = file_holding(input);
    const parallel_settings s{.threads = 8, .slice_size = 64 << 10, .max_pieces = 4096, .batches = batches_in_flight(8)};
    batch_pipeline pipeline(fd, 0, s, false);
    ASSERT_TRUE(pipeline.start());
    std::size_t rounds = 0;
    const char* records = nullptr;
    const char* echoes = nullptr;
    while (pipeline.next_round(records, echoes)) {
        pipeline.release_round();
        if (++rounds == 9) {
            EXPECT_LE(pipeline.converters_running(), 4u);
        }
        EXPECT_LE(pipeline.converters_running(), 8u);
    }
    EXPECT_GT(rounds, 9u);
    close(fd);
}

// The command-line suite's fixture, through the parallel path: its known
// records, echo lines and count of cut fields.
TEST(ConvertInParallel, FixtureGivesItsKnownBytes)
{
    auto fixture = [](const std::string& name) {
        // A file that cannot be opened reads as empty instead of throwing. The fixed counts below
        // keep absent files from passing as equal empty strings.
        std::ifstream file(std::string(LINEREC_FIXTURES) + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    // The known output must not depend on the slice size, so the records and both counts are the
    // same for each.
    for (std::size_t block_size : {82, 100, 200, 1000}) {
        const parallel_settings s{.threads = 3, .slice_size = block_size, .max_pieces = 2, .batches = 4};
        const conversion c = convert(fixture("mixed.txt"), &s, false);
        EXPECT_EQ(c.records, fixture("mixed.rec")) << block_size;
        EXPECT_EQ(c.echoes, fixture("mixed.echo")) << block_size;
        EXPECT_EQ(c.counts.records, 20u);
        EXPECT_EQ(c.counts.cut, 7u);
    }
}

TEST(ConvertInParallel, SmallestStreamsTakeWholeRecordsAndLines)
{
    const std::string input = inputs()[0].second;
    const parallel_settings s{.threads = 2, .slice_size = 1000, .max_pieces = 100, .batches = 3};
    for (bool shared : {false, true}) {
        const conversion one = convert(input, nullptr, shared);
        // 82 + 86 = 168 bytes have room for a record and an echo line together, which a shared
        // stream needs. The longest echo is 30 + 4 + 50 = 84 bytes before its line end.
        for (std::size_t stream_block : {82 + 86, 300, 5000}) {
            const conversion many = convert(input, &s, shared, stream_block, 2);
            EXPECT_EQ(many.records, one.records) << stream_block;
            EXPECT_EQ(many.echoes, one.echoes) << stream_block;
        }
    }
}

TEST(ConvertInParallel, ReadErrorIsReported)
{
    // Reading a stream opened for writing only fails.
    const int write_only = open("/dev/null", O_WRONLY);
    ASSERT_GE(write_only, 0);
    std::vector<char> block(1 << 12), space(1 << 14);
    text_input in({.fd = write_only, .buffer = block});
    output_stream records({.fd = write_only, .space = space});
    const parallel_settings s{.threads = 2, .slice_size = 1000, .max_pieces = 100, .batches = 3};
    // One stream takes both records and echo lines here, and nothing reaches it, because the first
    // read fails.
    const conversion_result counts = convert_in_parallel(in, records, records, s);
    EXPECT_TRUE(records.finish());
    EXPECT_EQ(counts.records, 0u);
    EXPECT_TRUE(counts.read_failed);
    // A read error counts as the end of the input as well, whereas a failed record write leaves
    // input_ended false in the tests below.
    EXPECT_TRUE(counts.input_ended);
    close(write_only);
}

TEST(ConvertInParallel, FailedRecordWriteStopsTheRun)
{
    std::string input;
    for (int i = 0; i < 200000; ++i)
        input += "entry " + std::to_string(i) + "\n";
    const int in_fd = file_holding(input);
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    std::vector<char> block(1 << 12), record_space(record_size * 10 * 4), echo_space(1 << 14);
    const int echo_file = file_holding("");
    text_input in({.fd = in_fd, .buffer = block});
    output_stream records({.fd = full, .space = record_space, .block_count = 4});
    output_stream echoes({.fd = echo_file, .space = echo_space, .echo_of = &records});
    const parallel_settings s{.threads = 3, .slice_size = 1000, .max_pieces = 100, .batches = 4};
    const conversion_result counts = convert_in_parallel(in, records, echoes, s);
    EXPECT_FALSE(records.finish());
    EXPECT_FALSE(echoes.finish()) << "the lines of records that failed are dropped";
    // Found out within the blocks in flight and the records' ring: the rest
    // is not read.
    EXPECT_LE(counts.records, 100u * (s.batches + 2) + 10 * 6);
    EXPECT_FALSE(counts.input_ended);
    EXPECT_EQ(contents(echo_file), "") << "no record reached the device";
    close(in_fd);
    close(full);
}

// A run on several threads into a record file that stops growing at limit
// bytes: past it a write fails with EFBIG, as under ulimit -f.
struct limited_run {
    conversion_result counts;
    bool records_done;
    std::string kept, echo;
};

limited_run convert_with_size_limit(const std::string& input, std::size_t limit, std::size_t ring_blocks,
                                    std::size_t echo_space_size, std::size_t max_pieces)
{
    const int in_fd = file_holding(input);
    const int record_file = file_holding(""), echo_file = file_holding("");
    std::vector<char> in_block(1 << 12), record_space(1 << 15), echo_space(echo_space_size);
    text_input in({.fd = in_fd, .buffer = in_block});
    output_stream records({.fd = record_file, .space = record_space, .block_count = ring_blocks, .whole_units = record_size,
                           .records_to_regular_file = true});
    output_stream echoes({.fd = echo_file, .space = echo_space, .block_count = ring_blocks, .echo_of = &records});
    const parallel_settings s{.threads = 3, .slice_size = 1000, .max_pieces = max_pieces, .batches = 10};
    const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit at_most = before;
    at_most.rlim_cur = std::min<rlim_t>(before.rlim_max, limit);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &at_most), 0);
    limited_run r;
    r.counts = convert_in_parallel(in, records, echoes, s);
    r.records_done = records.finish();
    echoes.finish();
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, ignored);
    r.kept = contents(record_file);
    r.echo = contents(echo_file);
    close(in_fd);
    return r;
}

// The run failed with whole records, a prefix of the whole file, and an
// echo of no more than they hold.
void expect_whole_records(const limited_run& r, const conversion& whole, std::size_t limit, const std::string& where)
{
    EXPECT_FALSE(r.records_done) << where;
    EXPECT_FALSE(r.counts.input_ended) << where;
    EXPECT_EQ(r.kept.size(), limit / record_size * record_size) << where;
    EXPECT_TRUE(r.kept == whole.records.substr(0, r.kept.size())) << where;
    EXPECT_TRUE(r.echo == whole.echoes.substr(0, r.echo.size())) << "not a prefix of the whole echo, " << where;
    EXPECT_LE(static_cast<std::size_t>(std::count(r.echo.begin(), r.echo.end(), '\n')), r.kept.size() / record_size) << where;
    EXPECT_FALSE(r.echo.empty()) << "the rounds written before the failure are echoed, " << where;
}

// A record file that stops growing partway through a round: it keeps whole
// records, and the echo shows none that is not in it. With rings of several
// blocks the writers take rounds in place, several in one write; with rounds
// smaller than a block, its records are copied.
TEST(ConvertInParallel, EchoShowsOnlyRecordsThatReachedTheFile)
{
    std::string input;
    for (int i = 0; i < 200000; ++i)
        input += "entry " + std::to_string(i) + "\n";
    const conversion whole = convert(input, nullptr, false);
    struct shape {
        std::size_t ring_blocks, max_pieces;
    };
    for (const shape& c : {shape{1, 300}, shape{4, 300}, shape{4, 20}}) {
        const std::string where = std::to_string(c.ring_blocks) + " blocks, " + std::to_string(c.max_pieces) + " pieces";
        expect_whole_records(convert_with_size_limit(input, 1000003, c.ring_blocks, 1 << 14, c.max_pieces), whole,
                             1000003, where);
    }
}

// Lines of ten bytes: a block of 1,000 holds 100 pieces, so that a file
// size limit can land at a round's or a block's end. The record file stops
// growing in a later block: inside a record, at a round's end and at a
// block's end, with rounds of a fifth of a block, a whole block and more.
// Whole records stay, and the echo shows none that is not in the file.
TEST(ConvertInParallel, EchoShowsOnlyRecordsThatReachedTheFileAtEveryDepth)
{
    std::string input;
    for (int i = 0; i < 100000; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "e %07d\n", i);
        input += line;
    }
    const conversion whole = convert(input, nullptr, false);
    constexpr std::size_t block = 100 * record_size, round = 20 * record_size;
    for (const std::size_t limit : {30 * block + 41, 30 * block + 2 * round, 30 * block, 61 * block + 3 * round + record_size})
        for (const std::size_t max_pieces : {20, 100, 300})
            for (const std::size_t ring_blocks : {1, 4}) {
                const std::string where = std::to_string(limit) + " bytes, " + std::to_string(max_pieces) + " pieces, "
                    + std::to_string(ring_blocks) + " blocks";
                // Echo blocks of 71 lines: one ends inside every round of 100 pieces.
                expect_whole_records(convert_with_size_limit(input, limit, ring_blocks, 1000 * ring_blocks, max_pieces),
                                     whole, limit, where);
            }
}

TEST(ConvertInParallel, OnlyRegularFilesWithTheSizeGivenLeft)
{
    const int fd = file_holding(xs(1000));
    EXPECT_TRUE(worth_converting_in_parallel(fd, 0, 1000));
    EXPECT_FALSE(worth_converting_in_parallel(fd, 0, 1001));
    EXPECT_TRUE(worth_converting_in_parallel(fd, 400, 600));
    EXPECT_FALSE(worth_converting_in_parallel(fd, 401, 600));
    EXPECT_FALSE(worth_converting_in_parallel(fd, 1000, 1));
    EXPECT_FALSE(worth_converting_in_parallel(fd, 2000, 1));
    close(fd);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    EXPECT_FALSE(worth_converting_in_parallel(ends[0], 0, 1));
    close(ends[0]);
    close(ends[1]);
}

} // namespace
