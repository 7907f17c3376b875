/*
 * Checks the fixed-size record and the echo line made from a pair of text fields, byte for byte.
 * Two helpers do the running: each puts the texts into padded buffers, lets the code under test
 * write into an array prefilled with 0xAA, checks the byte just past the permitted area and
 * returns the result as a string. Records are compared with what record_bytes gives, echoes with
 * strings joined in the test itself. The sweeps take every pair of sizes up to the two field
 * limits, and a table goes beyond them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "line_record.hpp"
#include "over_read.hpp"
#include "record_bytes.hpp"

using namespace linerec;

namespace {

// Fields as the split hands them on: in a buffer that can be read past their
// ends, here full of bytes that must not reach the record.
struct padded_fields {
    char lead[field_reach + 64], last[field_reach + 64];
    line_fields view;
    // Nothing checks the sizes here: each text must fit in field_reach + 64 bytes.
    padded_fields(const std::string& lead_text, const std::string& last_word)
    {
        std::memset(lead, '#', sizeof lead);
        std::memset(last, '#', sizeof last);
        std::memcpy(lead, lead_text.data(), lead_text.size());
        std::memcpy(last, last_word.data(), last_word.size());
        view = {{lead, lead_text.size()}, {last, last_word.size()}};
    }
};

std::string filled(const std::string& lead_text, const std::string& last_word)
{
    const padded_fields fields(lead_text, last_word);
    char record[record_size + 2];
    // A byte that fill_record leaves unset stays 0xAA and so differs from the expected record.
    std::memset(record, 0xAA, sizeof record);
    fill_record(record, fields.view);
    // The mask matters where char is signed: there 0xAA reads back as -86, which would not equal
    // 170.
    EXPECT_EQ(record[record_size] & 0xFF, 0xAA) << "written past the record";
    return std::string(record, record_size);
}

TEST(LineRecord, LayoutIsByteForByte)
{
    EXPECT_EQ(filled("alpha beta", "gamma"), record_bytes("alpha beta", "gamma"));
}

TEST(LineRecord, EmptyFieldsGiveZeroRecord)
{
    EXPECT_EQ(filled("", ""), std::string(record_size, '\0'));
}

TEST(LineRecord, EverySizeOfEitherField)
{
    for (std::size_t lead = 0; lead <= max_lead_text; ++lead)
        for (std::size_t last = 0; last <= max_last_word; ++last) {
            const std::string lead_text(lead, 'L'), last_word(last, 'W');
            ASSERT_EQ(filled(lead_text, last_word), record_bytes(lead_text, last_word)) << lead << " " << last;
        }
}

struct cut_case {
    const char* name;
    std::size_t lead_size, last_size;
    bool cut;
};

void PrintTo(const cut_case& c, std::ostream* os)
{
    *os << c.name;
}

class CutToFields : public testing::TestWithParam<cut_case> {};

TEST_P(CutToFields, KeepsWhatFitsAndSaysWhetherItCut)
{
    const cut_case& c = GetParam();
    const std::string lead(c.lead_size, 'L'), last(c.last_size, 'W');
    // fit_to_record shortens the fields in place, so the expected texts are taken from lead and
    // last, which keep their full sizes.
    line_fields fields{lead, last};
    EXPECT_EQ(fit_to_record(fields), c.cut);
    EXPECT_EQ(fields.lead_text, lead.substr(0, max_lead_text));
    EXPECT_EQ(fields.last_word, last.substr(0, max_last_word));
    // Uncut, the record still keeps each field inside its place.
    EXPECT_EQ(filled(lead, last), record_bytes(lead.substr(0, max_lead_text), last.substr(0, max_last_word)));
}

// The first row sits exactly on both limits; the next two go one over in a single field, which
// must be enough to report a cut.
INSTANTIATE_TEST_SUITE_P(Table, CutToFields,
                         testing::Values(cut_case{"both_fit", max_lead_text, max_last_word, false},
                                         cut_case{"lead_too_long", max_lead_text + 1, 5, true},
                                         cut_case{"last_too_long", 5, max_last_word + 1, true},
                                         cut_case{"both_too_long", 79, 80, true}),
                         [](const auto& instance) { return std::string(instance.param.name); });

std::string echo(const std::string& lead_text, const std::string& last_word)
{
    const padded_fields fields(lead_text, last_word);
    char out[echo_reach + 1];
    std::memset(out, 0xAA, sizeof out);
    // Bytes from size up to echo_reach may be overwritten, so they are left out of the result.
    const std::size_t size = format_echo(out, fields.view);
    EXPECT_EQ(out[echo_reach] & 0xFF, 0xAA) << "written past echo_reach";
    return std::string(out, size);
}

TEST(Echo, JoinsFieldsWithArrow)
{
    const std::string nl(line_end);
    EXPECT_EQ(echo("alpha beta", "gamma"), "alpha beta -> gamma" + nl);
    EXPECT_EQ(echo("", ""), " -> " + nl);
    EXPECT_EQ(echo(std::string(30, 'L'), std::string(50, 'W')), std::string(30, 'L') + " -> " + std::string(50, 'W') + nl);
    // The longest echo is 30 + 4 + 50 = 84 bytes plus the line end.
    EXPECT_EQ(echo(std::string(30, 'L'), std::string(50, 'W')).size(), max_echo_size);
}

// Each field's text whole in the echo, whatever its size up to the field's:
// the chunks copied follow the field, not a number of their own.
TEST(Echo, EverySizeOfEitherField)
{
    const std::string nl(line_end);
    for (std::size_t lead = 0; lead <= max_lead_text; ++lead)
        for (std::size_t last = 0; last <= max_last_word; ++last) {
            const std::string lead_text(lead, 'L'), last_word(last, 'W');
            ASSERT_EQ(echo(lead_text, last_word), lead_text + " -> " + last_word + nl) << lead << " " << last;
        }
}

} // namespace
