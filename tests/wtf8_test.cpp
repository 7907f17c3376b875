#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "wtf8.hpp"

using namespace std::string_literals;
using linerec::narrow;
using linerec::widen;

namespace {

struct widen_case {
    const char* name;
    std::string bytes;
    std::u16string wide;
    bool round_trip;  // narrow gives the bytes back: they are valid WTF-8
};

void PrintTo(const widen_case& c, std::ostream* os)
{
    *os << c.name;
}

constexpr char16_t bad = u'\uFFFD';

const widen_case widen_cases[] = {
    {"empty", "", u"", true},
    {"ascii", "in.txt", u"in.txt", true},
    {"two_bytes", "caf\xC3\xA9", u"caf\u00E9", true},
    {"three_bytes", "\xE6\x97\xA5.rec", u"\u65E5.rec", true},
    {"four_bytes", "\xF0\x9F\x98\x80", u"\U0001F600", true},
    {"lowest_and_highest_of_each_length", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     u"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF", true},
    {"nul_inside", "a\0b"s, u"a\0b"s, true},
    {"lone_high_surrogate", "\xED\xA0\x80x", u"\xD800x", true},
    {"lone_low_surrogate", "\xED\xBF\xBF", u"\xDFFF", true},
    {"low_then_high_surrogate", "\xED\xB0\x80\xED\xA0\x80", u"\xDC00\xD800", true},
    // Each byte of a sequence that fails stands for itself.
    {"lone_continuation_byte", "a\x80z", {u'a', bad, u'z'}, false},
    {"continuation_bytes_only", "\xBF\x80", {bad, bad}, false},
    {"two_byte_sequence_cut_at_end", "a\xC3", {u'a', bad}, false},
    {"three_byte_sequence_cut_at_end", "\xE6\x97", {bad, bad}, false},
    {"four_byte_sequence_cut_at_end", "\xF0\x9F\x98", {bad, bad, bad}, false},
    {"cut_sequence_before_ascii", "\xE6\x97z", {bad, bad, u'z'}, false},
    {"cut_sequence_before_a_lead_byte", "\xE6\xC3\xA9", {bad, u'\u00E9'}, false},
    {"cut_sequence_before_nul", "\xC3\0z"s, {bad, u'\0', u'z'}, false},
    {"overlong_two_bytes", "\xC0\xAF\xC1\xBF", {bad, bad, bad, bad}, false},
    {"overlong_three_bytes", "\xE0\x80\xAF", {bad, bad, bad}, false},
    {"overlong_four_bytes", "\xF0\x8F\xBF\xBF", {bad, bad, bad, bad}, false},
    {"past_u10ffff", "\xF4\x90\x80\x80", {bad, bad, bad, bad}, false},
    {"no_lead_byte_f5_to_ff", "\xF5\xFE\xFF", {bad, bad, bad}, false},
    {"surrogate_pair_as_two_sequences", "\xED\xA0\x80\xED\xB0\x80", {u'\xD800', bad, bad, bad}, false},
};

class Widen : public testing::TestWithParam<widen_case> {};

TEST_P(Widen, ReadsEachSequenceOrStandsInForItsBytes)
{
    const widen_case& c = GetParam();
    // A copy of exactly the bytes, so that a read past them is a sanitizer's finding.
    const std::unique_ptr<char[]> exact(new char[c.bytes.size() + 1]);
    std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(widen({exact.get(), c.bytes.size()}), c.wide);
    if (c.round_trip) {
        EXPECT_EQ(narrow(c.wide), c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Widen, testing::ValuesIn(widen_cases),
                         [](const auto& row) { return std::string(row.param.name); });

// A name handed on as a C string: the sequence that its NUL cuts is not
// completed by the bytes that lie beyond it.
TEST(WidenCString, StopsAtItsNul)
{
    const char buffer[] = "a\xE6\x97\0\xA5\xE6\x97\xA5";
    EXPECT_EQ(widen(buffer), (std::u16string{u'a', bad, bad}));
}

// Every string of UTF-16 units, paired or not, comes back unchanged: a
// Windows name survives the trip through bytes.
TEST(Narrow, EveryUnitComesBack)
{
    for (unsigned unit = 1; unit <= 0xFFFF; ++unit) {
        const std::u16string wide{u'x', static_cast<char16_t>(unit), u'y'};
        ASSERT_EQ(widen(narrow(wide)), wide) << std::hex << unit;
    }
}

TEST(Narrow, EveryPairOfInterestingUnitsComesBack)
{
    const char16_t units[] = {u'a', 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
    for (char16_t first : units)
        for (char16_t second : units) {
            const std::u16string wide{first, second};
            ASSERT_EQ(widen(narrow(wide)), wide) << std::hex << +first << ' ' << +second;
        }
    EXPECT_EQ(narrow(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80") << "a pair is one code";
}

} // namespace
