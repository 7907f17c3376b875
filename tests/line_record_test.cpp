#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "line_record.hpp"

namespace {

std::string bytes_of(const line_record& record)
{
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

std::string expected_record(const std::string& lead_text, const std::string& last_word)
{
    std::string bytes(82, '\0');
    bytes.replace(0, lead_text.size(), lead_text);
    bytes.replace(31, last_word.size(), last_word);
    return bytes;
}

TEST(LineRecord, LayoutIsByteForByte)
{
    line_record record;
    std::memset(&record, 0xAA, sizeof record);
    fill_record(record, {"alpha beta", "gamma"});
    EXPECT_EQ(bytes_of(record), expected_record("alpha beta", "gamma"));
}

TEST(LineRecord, EmptyFieldsGiveZeroRecord)
{
    line_record record;
    std::memset(&record, 0xAA, sizeof record);
    fill_record(record, {});
    EXPECT_EQ(bytes_of(record), std::string(82, '\0'));
}

TEST(LineRecord, FullFieldsEndWithTheirNul)
{
    const std::string lead(30, 'L'), last(50, 'W');
    line_record record;
    fill_record(record, {lead, last});
    EXPECT_EQ(bytes_of(record), expected_record(lead, last));
    EXPECT_EQ(record.lead_text[30], '\0');
    EXPECT_EQ(record.last_word[50], '\0');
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
    line_fields fields{lead, last};
    EXPECT_EQ(cut_to_fields(fields), c.cut);
    EXPECT_EQ(fields.lead_text, lead.substr(0, 30));
    EXPECT_EQ(fields.last_word, last.substr(0, 50));

    line_record record;
    fill_record(record, fields);
    EXPECT_EQ(bytes_of(record), expected_record(lead.substr(0, 30), last.substr(0, 50)));
}

INSTANTIATE_TEST_SUITE_P(Table, CutToFields,
                         testing::Values(cut_case{"both_fit", 30, 50, false}, cut_case{"lead_too_long", 31, 5, true},
                                         cut_case{"last_too_long", 5, 51, true},
                                         cut_case{"both_too_long", 79, 80, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineRecord, OverlongFieldsNeverSpill)
{
    // Even uncut, fill_record keeps each field inside its place.
    const std::string lead(40, 'L'), last(60, 'W');
    line_record record;
    fill_record(record, {lead, last});
    EXPECT_EQ(bytes_of(record), expected_record(lead.substr(0, 30), last.substr(0, 50)));
}

TEST(Echo, JoinsFieldsWithArrow)
{
    char out[max_echo_size];
    const std::size_t n = format_echo(out, {"alpha beta", "gamma"}, "\n");
    EXPECT_EQ(std::string(out, n), "alpha beta -> gamma\n");
    const std::size_t m = format_echo(out, {"", ""}, "\r\n");
    EXPECT_EQ(std::string(out, m), " -> \r\n");
}

TEST(Echo, LongestFitsItsBound)
{
    const std::string lead(30, 'L'), last(50, 'W');
    char out[max_echo_size];
    EXPECT_EQ(format_echo(out, {lead, last}, "\r\n"), max_echo_size);
}

} // namespace
