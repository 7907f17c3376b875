/*
 * Runs split_line over tables and sweeps of pieces and compares the lead text and last word it
 * returns. Each piece is first copied into a padded_piece, whose filler after the text is chosen
 * by the test, so a result that depends on bytes past the end shows up as a mismatch. The sweeps
 * then move one byte value, or the gap between two words, through pieces of up to 81 bytes. A last
 * test compares the two flag gathering functions with bits computed one at a time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "chunk.hpp"
#include "over_read.hpp"
#include "split_line.hpp"

using namespace std::string_literals;
using namespace linerec;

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

// For "alpha  beta \t gamma\n" the line feed is dropped, "gamma" is the last word and the run " \t
// " before it belongs to neither field, while the two spaces inside "alpha  beta" stay. Where a
// piece holds a NUL, the s suffix keeps the literal from ending there.
const split_case split_cases[] = {
    {"words_by_space", "alpha beta gamma\n", "alpha beta", "gamma"},
    {"words_by_tab", "alpha\tgamma\n", "alpha", "gamma"},
    {"trailing_spaces", "alpha    gamma   \n", "alpha", "gamma"},
    {"leading_spaces_kept", "  alpha gamma\n", "  alpha", "gamma"},
    {"inner_runs_kept", "alpha  beta \t gamma\n", "alpha  beta", "gamma"},
    {"run_reaches_start", "   gamma\n", "", "gamma"},
    {"vt_ff_cr_separate", "a\vb\fc\rd\n", "a\vb\fc", "d"},
    {"high_bytes_in_words", "caf\xE9 cr\xE8me\n", "caf\xE9", "cr\xE8me"},
    {"no_line_feed", "alpha beta gamma", "alpha beta", "gamma"},
    {"single_word", "gamma\n", "", "gamma"},
    {"single_word_no_lf", "g", "", "g"},
    {"line_feed_only", "\n", "", ""},
    {"whitespace_only", " \t \r\n", "", ""},
    {"nul_is_a_word_byte", "a\0b c\0\n"s, "a\0b"s, "c\0"s},
    {"other_controls_are_word_bytes", "a\x1b\x7f b\x01\n", "a\x1b\x7f", "b\x01"},
};

class SplitLine : public testing::TestWithParam<split_case> {};

// A piece as the input layer hands it on: with split_reach readable bytes.
struct padded_piece {
    // The text must fit in split_reach bytes, since the constructor copies it without a check. The
    // view points into this same object, so a copy of a padded_piece would still look at the
    // original's bytes.
    char bytes[split_reach]{};
    std::string_view view;
    explicit padded_piece(const std::string& piece, char padding = '\0')
    {
        std::memset(bytes, padding, sizeof bytes);
        std::memcpy(bytes, piece.data(), piece.size());
        view = {bytes, piece.size()};
    }
};

TEST_P(SplitLine, GivesLeadTextAndLastWord)
{
    const split_case& c = GetParam();
    // What lies past the piece must not matter.
    for (char padding : {'\0', ' ', 'x'}) {
        // With "g" and padding 'x', a scan that ran past the view would return a longer word than
        // "g".
        const padded_piece piece(c.piece, padding);
        const line_fields fields = split_line(piece.view);
        EXPECT_EQ(fields.lead_text, c.lead_text) << "padding " << int(padding);
        EXPECT_EQ(fields.last_word, c.last_word) << "padding " << int(padding);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SplitLine, testing::ValuesIn(split_cases),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(SplitLineBounds, FieldsLieInsideThePiece)
{
    // An 81-byte piece with no whitespace and one of only whitespace: the
    // scans must stop at the start of the buffer.
    for (char fill : {'x', ' '}) {
        const padded_piece piece(std::string(81, fill), 'y');
        const line_fields fields = split_line(piece.view);
        // Both fills give an empty lead text, and even then its pointer must be the start of the
        // piece. For 'x' the whole piece is the last word, 81 bytes; for ' ' the last word is
        // empty.
        EXPECT_EQ(fields.lead_text.data(), piece.bytes);
        EXPECT_LE(fields.last_word.data() + fields.last_word.size(), piece.bytes + 81);
        EXPECT_EQ(fields.last_word.size(), fill == 'x' ? 81u : 0u);
    }
}

TEST(SplitLineBytes, ExactlySixBytesAreWhitespaceAtEveryPosition)
{
    // Each byte value, at each place of a long piece, between two words.
    for (int byte = 0; byte < 256; ++byte) {
        const bool whitespace = byte == 0x09 || byte == 0x0A || byte == 0x0B || byte == 0x0C || byte == 0x0D || byte == 0x20;
        // Stopping at 79 leaves at least one 'w' on either side, so a whitespace byte always has a
        // word before and after it. At 5, for instance, the lead text is 5 bytes and the last word
        // 75.
        for (std::size_t at = 1; at < 80; ++at) {
            std::string text(81, 'w');
            text[at] = static_cast<char>(byte);
            const padded_piece piece(text);
            const line_fields fields = split_line(piece.view);
            if (whitespace) {
                EXPECT_EQ(fields.lead_text, text.substr(0, at)) << "byte " << byte << " at " << at;
                EXPECT_EQ(fields.last_word, text.substr(at + 1)) << "byte " << byte << " at " << at;
            } else {
                EXPECT_EQ(fields.lead_text, "") << "byte " << byte << " at " << at;
                EXPECT_EQ(fields.last_word, text) << "byte " << byte << " at " << at;
            }
        }
    }
}

TEST(SplitLineBytes, WordsAcrossTheWholePiece)
{
    // The last word and the run before it at every place and of every length.
    for (std::size_t lead = 0; lead <= 40; ++lead)
        for (std::size_t gap = 1; lead + gap < 81; gap += 3)
            for (std::size_t word = 1; lead + gap + word <= 81; word += 2) {
                const std::string text = std::string(lead, 'l') + std::string(gap, ' ') + std::string(word, 'w');
                const padded_piece piece(text);
                const line_fields fields = split_line(piece.view);
                ASSERT_EQ(fields.lead_text, text.substr(0, lead)) << lead << " " << gap << " " << word;
                ASSERT_EQ(fields.last_word, text.substr(lead + gap)) << lead << " " << gap << " " << word;
            }
}

TEST(FlagBits, PortableGatherMatchesEveryPattern)
{
    // The gather serves machines without vector instructions; hold it
    // against the bits each byte should give.
    for (int seed = 0; seed < 4096; ++seed) {
        chunk_flags flags;
        std::uint32_t expected = 0;
        for (int i = 0; i < 16; ++i) {
            // The unsigned product wraps, and bits 3 to 18 of it become the 16 flags. Seed 0
            // clears them all; seed 1 gives the pattern 0xEF36.
            const bool set = ((seed * 2654435761u) >> (i + 3)) & 1;
            // A set flag is -1, all bits one, and flag i must come out as bit i of the result.
            flags[i] = set ? -1 : 0;
            expected |= std::uint32_t{set} << i;
        }
        EXPECT_EQ(gathered_flag_bits(flags), expected);
        EXPECT_EQ(flag_bits(flags), expected);
    }
}

} // namespace
