// What linerec reads from the system to size its work.
#include <gtest/gtest.h>

#include <string_view>

#include "platform.hpp"

namespace {

struct quota_case {
    const char* name;
    std::string_view cpu_max;
    std::size_t cpus;
};

class CpuQuota : public testing::TestWithParam<quota_case> {};

TEST_P(CpuQuota, GrantsWholeCpusRoundedUp)
{
    EXPECT_EQ(linerec::cpus_of_quota(GetParam().cpu_max), GetParam().cpus);
}

INSTANTIATE_TEST_SUITE_P(Table, CpuQuota,
                         testing::Values(quota_case{"no_limit", "max 100000\n", 0},
                                         quota_case{"one_cpu", "100000 100000\n", 1},
                                         quota_case{"a_cpu_and_a_half", "150000 100000\n", 2},
                                         quota_case{"a_tenth", "10000 100000\n", 1},
                                         quota_case{"four_on_a_short_period", "40000 10000", 4},
                                         quota_case{"empty", "", 0},
                                         quota_case{"no_period", "100000\n", 0},
                                         quota_case{"zero_period", "100000 0\n", 0},
                                         quota_case{"garbage", "lots of cpus\n", 0}),
                         [](const auto& instance) { return std::string(instance.param.name); });

} // namespace
