#include <gtest/gtest.h>

#include <string>

#include "split_line.hpp"

using namespace std::string_literals;

namespace {

struct split_case {
    const char* name;
    std::string piece;
    std::string lead_text;
    std::string last_word;
};

void PrintTo(const split_case& c, std::ostream* os)
{
    *os << c.name;
}

const split_case split_cases[] = {
    {"words_by_space", "alpha beta gamma\n", "alpha beta", "gamma"},
    {"words_by_tab", "alpha\tgamma\n", "alpha", "gamma"},
    {"trailing_spaces", "alpha    gamma   \n", "alpha", "gamma"},
    {"leading_spaces_kept", "  alpha gamma\n", "  alpha", "gamma"},
    {"inner_runs_kept", "alpha  beta \t gamma\n", "alpha  beta", "gamma"},
    {"run_reaches_start", "   gamma\n", "", "gamma"},
    {"vt_ff_cr_separate", "a\vb\fc\rd\n", "a\vb\fc", "d"},
    {"high_bytes_in_words", "caf\xE9 cr\xE8me\n", "caf\xE9", "cr\xE8me"},
    {"nul_ends_piece", "alpha beta\0gamma\n"s, "alpha", "beta"},
    {"no_line_feed", "alpha beta gamma", "alpha beta", "gamma"},
    {"single_word", "gamma\n", "", "gamma"},
    {"single_word_no_lf", "g", "", "g"},
    {"line_feed_only", "\n", "", ""},
    {"whitespace_only", " \t \r\n", "", ""},
    {"starts_with_nul", "\0alpha beta\n"s, "", ""},
    {"other_controls_are_word_bytes", "a\x1b\x7f b\x01\n", "a\x1b\x7f", "b\x01"},
};

class SplitLine : public testing::TestWithParam<split_case> {};

TEST_P(SplitLine, GivesLeadTextAndLastWord)
{
    const split_case& c = GetParam();
    const line_fields fields = split_line(c.piece);
    EXPECT_EQ(fields.lead_text, c.lead_text);
    EXPECT_EQ(fields.last_word, c.last_word);
}

INSTANTIATE_TEST_SUITE_P(Table, SplitLine, testing::ValuesIn(split_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplitLineBounds, FieldsLieInsideThePiece)
{
    // An 81-byte piece with no whitespace and one of only whitespace: the
    // scans must stop at the start of the buffer.
    for (char fill : {'x', ' '}) {
        const std::string piece(81, fill);
        const line_fields fields = split_line(piece);
        EXPECT_GE(fields.lead_text.data(), piece.data());
        EXPECT_LE(fields.last_word.data() + fields.last_word.size(), piece.data() + piece.size());
        EXPECT_EQ(fields.last_word.size(), fill == 'x' ? 81u : 0u);
    }
}

TEST(Whitespace, IsExactlySixBytes)
{
    for (int byte = 0; byte < 256; ++byte) {
        const bool expected = byte == 0x09 || byte == 0x0A || byte == 0x0B || byte == 0x0C || byte == 0x0D || byte == 0x20;
        EXPECT_EQ(is_whitespace(static_cast<unsigned char>(byte)), expected) << "byte " << byte;
    }
}

} // namespace
