#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "over_read.hpp"
#include "piece_reader.hpp"

using namespace std::string_literals;
using namespace linerec;

namespace {

std::FILE* file_holding(const std::string& bytes)
{
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    return file;
}

std::vector<std::string> pieces_of(const std::string& bytes, std::size_t block_size)
{
    std::FILE* file = file_holding(bytes);
    std::vector<char> block(block_size);
    piece_reader in({.fd = fileno(file), .buffer = block});
    std::vector<std::string> pieces;
    while (const std::optional<std::string_view> text = in.next_piece()) {
        pieces.emplace_back(*text);
        EXPECT_LE(text->data() + piece_reach, block.data() + block.size()) << "room to read past the text";
    }
    EXPECT_FALSE(in.failed());
    std::fclose(file);
    return pieces;
}

struct input_case {
    const char* name;
    std::string bytes;
    std::vector<std::string> pieces;
};

void PrintTo(const input_case& c, std::ostream* os)
{
    *os << c.name;
}

const std::string x81(81, 'x');

// Each piece's text: before its line end and before its first NUL.
const input_case input_cases[] = {
    {"empty", "", {}},
    {"lines", "a b\nc\n", {"a b", "c"}},
    {"last_line_without_lf", "a\nb", {"a", "b"}},
    {"blank_lines", "\n\r\n\n", {"", "", ""}},
    {"crlf_is_a_line_end", "a b\r\nc\r\n", {"a b", "c"}},
    {"lone_cr_kept", "a\rb\n\r", {"a\rb", "\r"}},
    {"cr_cr_lf", "a\r\r\n", {"a\r"}},
    {"ctrl_z_ends_input", "a\nb c\x1a" "d\ne\n", {"a", "b c"}},
    {"ctrl_z_first", "\x1a" "a\n", {}},
    {"cr_before_ctrl_z", "a\r\x1a\n", {"a\r"}},
    {"nul_ends_text", "alpha beta\0gamma delta\n"s, {"alpha beta"}},
    {"nul_first", "\0a b\nc d\n"s, {"", "c d"}},
    {"nuls_in_many_pieces", "a\0\0\nb\n\0\n"s + x81 + "\0z\n"s, {"a", "b", "", x81, ""}},
    {"line_of_100", std::string(100, 'x') + "\n", {x81, std::string(19, 'x')}},
    {"line_of_81", x81 + "\n", {x81, ""}},
    {"line_of_81_crlf", x81 + "\r\n", {x81, ""}},
    {"line_of_80_crlf", x81.substr(1) + "\r\n", {x81.substr(1)}},
    {"line_of_80_lf", x81.substr(1) + "\n", {x81.substr(1)}},
    // With some block size the first read ends on the CR: the rest of the
    // pair is read before the piece is cut.
    {"line_of_80_crlf_after_a_line", "a b\n" + x81.substr(1) + "\r\n", {"a b", x81.substr(1)}},
    {"line_of_162", x81 + x81 + "\n", {x81, x81, ""}},
    {"line_of_81_at_end", x81, {x81}},
    {"line_of_82_at_end", x81 + "y", {x81, "y"}},
    {"cr_at_piece_end", x81.substr(1) + "\r" + "z\n", {x81.substr(1) + "\r", "z"}},
    {"cr_lone_at_end_of_long_line", x81 + "\r" + "z\n", {x81, "\rz"}},
};

class PieceReader : public testing::TestWithParam<input_case> {};

TEST_P(PieceReader, DeliversTextModePiecesWhateverTheBlockSize)
{
    const input_case& c = GetParam();
    // Every block size moves the read boundaries, so some split a CR LF pair.
    for (std::size_t block_size = min_buffer; block_size < min_buffer + 90; ++block_size)
        EXPECT_EQ(pieces_of(c.bytes, block_size), c.pieces) << "block size " << block_size;
    for (std::size_t block_size : {1 << 12, 1 << 16})
        EXPECT_EQ(pieces_of(c.bytes, block_size), c.pieces) << "block size " << block_size;
}

INSTANTIATE_TEST_SUITE_P(Table, PieceReader, testing::ValuesIn(input_cases),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(PieceReaderLarge, CrLfAcrossManyBlocks)
{
    std::string crlf, lf;
    for (int i = 0; i < 5000; ++i) {
        const std::string line = std::string(i % 97, 'a' + i % 26) + " w" + std::to_string(i);
        crlf += line + "\r\n";
        lf += line + "\n";
    }
    for (std::size_t block_size : {min_buffer, min_buffer + 45, std::size_t{4096}})
        EXPECT_EQ(pieces_of(crlf, block_size), pieces_of(lf, 1 << 16)) << "block size " << block_size;
}

TEST(PieceReaderError, ReadErrorEndsInputAndIsReported)
{
    // Reading a stream opened for writing only fails.
    std::FILE* write_only = std::fopen("/dev/null", "wb");
    ASSERT_NE(write_only, nullptr);
    std::vector<char> block(1 << 12);
    piece_reader in({.fd = fileno(write_only), .buffer = block});
    EXPECT_FALSE(in.next_piece());
    EXPECT_TRUE(in.failed());
    std::fclose(write_only);
}

// From a pipe: a piece is delivered as soon as its line is there, and the
// output is written out before a read only when that read would wait.
struct pipe_case {
    const char* name;
    bool more_before_read;  // the rest of the line is in the pipe before linerec reads again
    int writes_out;         // calls of write_pending
};

void PrintTo(const pipe_case& c, std::ostream* os)
{
    *os << c.name;
}

class PieceReaderPipe : public testing::TestWithParam<pipe_case> {};

TEST_P(PieceReaderPipe, WritesOutOnlyBeforeAReadThatWouldWait)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "alpha beta\ngamma", 16), 16);
    // The writer sends the rest of the line once it is waited for.
    struct writer_waiting : pending_output {
        int writer;
        int calls = 0;
        explicit writer_waiting(int fd) : writer(fd) {}
        void write_pending() override
        {
            if (++calls == 1 && (write(writer, " delta\n", 7) != 7 || close(writer) != 0))
                std::abort();
        }
    } h{ends[1]};
    std::vector<char> block(1 << 12);
    piece_reader in({.fd = ends[0], .buffer = block, .pending = &h});
    EXPECT_EQ(in.next_piece(), "alpha beta");  // no wait for the rest
    if (GetParam().more_before_read) {
        ASSERT_EQ(write(ends[1], " delta\n", 7), 7);
        ASSERT_EQ(close(ends[1]), 0);
    }
    EXPECT_EQ(in.next_piece(), "gamma delta");
    EXPECT_FALSE(in.next_piece());
    EXPECT_EQ(h.calls, GetParam().writes_out);
    close(ends[0]);
}

INSTANTIATE_TEST_SUITE_P(Table, PieceReaderPipe,
                         testing::Values(pipe_case{"writer_waits", false, 1}, pipe_case{"more_already_there", true, 0}),
                         [](const auto& instance) { return std::string(instance.param.name); });

} // namespace
