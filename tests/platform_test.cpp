// What linerec asks the system: whether two names are one file, and which
// signals it holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "file_identity.hpp"
#include "platform.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

using namespace linerec;

namespace {

// One file whose other name shows another volume, staged by giving that
// look another volume number: an overlay or a second drive letter needs root
// or wine, this needs neither.
struct two_volumes_case {
    const char* name;
    bool grows_between_looks;  // a line appended after the input's first look
    bool other_file;           // the other name is a distinct file of another size
    bool same;
};

void PrintTo(const two_volumes_case& c, std::ostream* os)
{
    *os << c.name;
}

class TwoVolumes : public testing::TestWithParam<two_volumes_case> {};

TEST_P(TwoVolumes, SizeAndTimeTellOnlyOfAStillFile)
{
    const two_volumes_case& c = GetParam();
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    ASSERT_EQ(write_all(fd, "alpha beta\n", 11), 11u);
    file_identity input = identify_file(fd);
    if (c.grows_between_looks) {
        ASSERT_EQ(write_all(fd, "gamma delta\n", 12), 12u);
    }
    file_identity other = identify_file(fd);
    other.volume ^= 1;
    if (c.other_file)
        other.size += 82;
    look_again(fd, input);
    EXPECT_EQ(may_be_same_file(input, other), c.same);
    EXPECT_EQ(may_be_same_file(other, input), c.same);
    std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(Table, TwoVolumes,
                         testing::Values(two_volumes_case{"one_still_file", false, false, true},
                                         two_volumes_case{"two_still_files", false, true, false},
                                         two_volumes_case{"one_growing_file", true, false, true},
                                         two_volumes_case{"a_growing_input_and_another_file", true, true, true}),
                         [](const auto& instance) { return std::string(instance.param.name); });

#ifndef _WIN32
// Held: every signal that ends a process by default and reports no fault,
// on each machine's own list; never a fault's signal, nor those ignored
// instead, whose failures come back as errors.
TEST(StopSignals, HeldAreTheStopsAndNoFaults)
{
    prepare_process();
    std::vector<int> stops = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGXCPU};
#ifdef SIGPWR
    stops.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    stops.push_back(SIGSTKFLT);
#endif
#if defined(SIGEMT) && defined(__mips__)
    stops.push_back(SIGEMT);
#endif
#ifdef LINEREC_EMULATED
    const int last_real_time = SIGRTMIN + 7;  // the emulator carries these
#else
    const int last_real_time = SIGRTMAX;
#endif
    for (int sig = SIGRTMIN; sig <= last_real_time; ++sig)
        stops.push_back(sig);
    hold_stops();
    sigset_t held;
    pthread_sigmask(SIG_SETMASK, nullptr, &held);
    take_stops();
    for (const int sig : stops)
        EXPECT_EQ(sigismember(&held, sig), 1) << "signal " << sig;
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS, SIGPIPE, SIGXFSZ})
        EXPECT_EQ(sigismember(&held, sig), 0) << "signal " << sig;
}
#endif

} // namespace
