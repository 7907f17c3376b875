// An echo that never runs ahead of its records, and every run stoppable.
#include "cli.hpp"

namespace {

using namespace linerec_cli;
// Found by the tables' rows, which are declared here.
using linerec_cli::PrintTo;

// --- an echo that never runs ahead, every run stoppable ----------------------

// In a child: signals at their defaults, then linerec on in.txt, its
// records into the FIFO called fifo, else into out.rec, else beside the
// echo lines on standard output.
[[noreturn]] void exec_on_in_txt(const fs::path& dir, bool fifo, bool records_to_file)
{
    reset_signals();
    std::vector<std::string> args = {(dir / "in.txt").string()};
    if (fifo || records_to_file)
        args.push_back((dir / (fifo ? "fifo" : "out.rec")).string());
    exec_linerec(args);
}

// Records that stop reaching the file: the echo shows none that is not
// there. It is a prefix of the whole echo, with no more lines than the file
// holds whole records.
struct failing_output_case {
    const char* name;
    std::string script;  // "$@" runs linerec; writes the status to the file status
    bool needs_root = false;
    int lines = 300000;
};

class CliFailingOutput : public Cli, public testing::WithParamInterface<failing_output_case> {};

TEST_P(CliFailingOutput, EchoShowsOnlyRecordsWritten)
{
    const failing_output_case& c = GetParam();
    if (windows_build)
        GTEST_SKIP() << "no full device, size limit or mount under the emulator";
    fs::create_directory(at("small"));
    if (c.needs_root
        && (geteuid() != 0
            || std::system(("mount -t tmpfs -o size=1m tmpfs '" + at("small").string() + "' 2>/dev/null").c_str()) != 0))
        GTEST_SKIP() << "mounting a small file system needs root";
    std::string input;
    for (int i = 0; i < c.lines; ++i)
        input += "w " + std::to_string(i) + "\n";
    write("in.txt", input);
    const run_result whole = run({"in.txt", "whole.rec"});
    ASSERT_EQ(whole.status, 0);
    const run_result r = shell(c.script);
    std::string records;
    if (c.needs_root) {
        records = read("small/out.rec");
        std::system(("umount '" + at("small").string() + "'").c_str());
    } else if (exists("out.rec")) {
        records = read("out.rec");
    }
    EXPECT_EQ(read("status"), "255\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(records.size() % record_size, 0u);
    EXPECT_TRUE(records == read("whole.rec").substr(0, records.size())) << "not a prefix of the whole record file";
    const std::string echo = read("echo.txt");
    EXPECT_TRUE(echo == whole.out.substr(0, echo.size())) << "not a prefix of the whole echo";
    EXPECT_TRUE(echo.empty() || echo.back() == '\n');
    EXPECT_LE(static_cast<std::size_t>(std::count(echo.begin(), echo.end(), '\n')), records.size() / record_size);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliFailingOutput,
    testing::Values(failing_output_case{"full_device", R"("$@" in.txt /dev/full > echo.txt; echo $? > status)"},
                    failing_output_case{"file_size_limit", R"(ulimit -f 100; "$@" in.txt out.rec > echo.txt; echo $? > status)"},
                    failing_output_case{"full_file_system", R"("$@" in.txt small/out.rec > echo.txt; echo $? > status)", true},
                    // Past several blocks of both workers.
                    failing_output_case{"file_size_limit_in_a_later_block",
                                        R"(ulimit -f 12001; "$@" in.txt out.rec > echo.txt; echo $? > status)"}),
    case_name);

// Records into a pipe or a FIFO whose reader has stalled: a stop signal ends
// the run at once, by that signal.
struct stalled_case {
    const char* name;
    bool fifo;  // records into a FIFO; else into standard output, a pipe
    int sig;
    bool echo_only = false;  // records into a file, only the echo into the pipe
    std::size_t input_size = 4 << 20;
};

class CliStalledReader : public Cli, public testing::WithParamInterface<stalled_case> {};

TEST_P(CliStalledReader, StopSignalEndsTheRunAtOnce)
{
    const stalled_case& c = GetParam();
    if (windows_build)
        GTEST_SKIP() << "POSIX signals and FIFOs";
    write("in.txt", many_lines(c.input_size));
    int reader = -1, writer = -1;
    if (c.fifo) {
        ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
        // A reader that never reads.
        reader = open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } else {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        reader = ends[0];
        writer = ends[1];
    }
    ASSERT_GE(reader, 0);
    const pid_t converter = fork();
    if (converter == 0) {
        if (writer >= 0)
            dup2(writer, 1);
        exec_on_in_txt(dir, c.fifo, c.echo_only);
    }
    if (writer >= 0)
        close(writer);
    // Long enough to fill the pipe and wait on it.
    usleep(300000);
    kill(converter, c.sig);
    const std::optional<int> status = wait_for(converter, 1000);
    close(reader);
    ASSERT_TRUE(status) << "still running a second after the signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.sig);
}

INSTANTIATE_TEST_SUITE_P(Table, CliStalledReader,
                         testing::Values(stalled_case{"fifo_sigterm", true, SIGTERM}, stalled_case{"fifo_sigint", true, SIGINT},
                                         stalled_case{"pipe_sigterm", false, SIGTERM},
                                         stalled_case{"pipe_sigint", false, SIGINT},
                                         // Records to a file, where the stop thread takes the
                                         // stops: the echo lines' pipe stalls a worker, and the
                                         // stop still ends the run at once.
                                         stalled_case{"echo_pipe_sigterm", false, SIGTERM, true, 1 << 20}),
                         case_name);

// A parent that blocks or ignores a stop signal for its child: it stays
// blocked or ignored, and the run completes, whoever takes the stops: the
// stop thread (records to a file) or both workers (records to a device).
struct kept_at_start_case {
    const char* name;
    int sig;
    bool ignored;  // else blocked
    const char* output;
};

class CliSignalKeptAtStart : public Cli, public testing::WithParamInterface<kept_at_start_case> {};

TEST_P(CliSignalKeptAtStart, StaysSo)
{
    const kept_at_start_case& c = GetParam();
    if (windows_build)
        GTEST_SKIP() << "POSIX signals";
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    const std::string input = many_lines(3 << 20);
    const pid_t converter = fork();
    if (converter == 0) {
        if (c.ignored) {
            signal(c.sig, SIG_IGN);
        } else {
            sigset_t kept;
            sigemptyset(&kept);
            sigaddset(&kept, c.sig);
            sigprocmask(SIG_BLOCK, &kept, nullptr);
        }
        // The echo goes nowhere, not into the test's own output.
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0)
            _exit(127);
        exec_linerec({(dir / "fifo").string(), c.output[0] == '/' ? c.output : (dir / c.output).string()});
    }
    // Half the input, a pause in which the signal arrives, then the rest.
    const pid_t feeder = fork();
    if (feeder == 0) {
        const int fd = open(at("fifo").c_str(), O_WRONLY);
        const std::size_t half = input.size() / 2;
        if (fd < 0 || ::write(fd, input.data(), half) != static_cast<ssize_t>(half))
            _exit(1);
        usleep(300000);
        _exit(::write(fd, input.data() + half, input.size() - half) == static_cast<ssize_t>(input.size() - half) ? 0 : 1);
    }
    usleep(150000);
    kill(converter, c.sig);
    const std::optional<int> status = wait_for(converter, 10000);
    kill(feeder, SIGKILL);
    waitpid(feeder, nullptr, 0);
    ASSERT_TRUE(status) << "still running ten seconds on";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "ended by the signal";
    if (c.output[0] != '/') {
        write("in.txt", input);
        ASSERT_EQ(run({"in.txt", "whole.rec"}).status, 0);
        EXPECT_EQ(read(c.output), read("whole.rec"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CliSignalKeptAtStart,
                         testing::Values(kept_at_start_case{"blocked_records_to_a_file", SIGTERM, false, "out.rec"},
                                         kept_at_start_case{"blocked_records_to_a_device", SIGTERM, false, "/dev/null"},
                                         kept_at_start_case{"ignored_records_to_a_file", SIGINT, true, "out.rec"},
                                         kept_at_start_case{"ignored_records_to_a_device", SIGHUP, true, "/dev/null"},
                                         // The stop thread's own end signal, ignored by the parent.
                                         kept_at_start_case{"end_signal_ignored", SIGCHLD, true, "out.rec"}),
                         case_name);

// A pipe that records or echo lines go into is made a megabyte deep, and
// one already deeper is left so; the bytes are the same either way.
struct deep_pipe_case {
    const char* name;
    bool records_to_file;  // else records and echo lines both into the pipe
    int size_before;       // 0: as the system made it
    bool fifo = false;     // records into a FIFO by its name, the echo elsewhere
};

class CliPipeDepth : public Cli, public testing::WithParamInterface<deep_pipe_case> {};

TEST_P(CliPipeDepth, IsAMegabyteAtLeast)
{
    const deep_pipe_case& c = GetParam();
    if (windows_build)
        GTEST_SKIP() << "a pipe's size is set on Linux alone";
    write("in.txt", small_input);
    int ends[2];
    if (c.fifo) {
        ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
        ends[0] = open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ends[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    }
    if (c.size_before != 0 && fcntl(ends[1], F_SETPIPE_SZ, c.size_before) < c.size_before) {
        close(ends[0]);
        close(ends[1]);
        GTEST_SKIP() << "a pipe past the system's most (fs.pipe-max-size) needs CAP_SYS_RESOURCE";
    }
    const pid_t converter = fork();
    if (converter == 0) {
        dup2(ends[1], 1);
        exec_on_in_txt(dir, c.fifo, c.records_to_file);
    }
    close(ends[1]);
    int status = 0;
    waitpid(converter, &status, 0);
    EXPECT_EQ(fcntl(ends[0], F_GETPIPE_SZ), std::max(1 << 20, c.size_before));
    char buffer[1 << 12];
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    close(ends[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string got(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    const std::string echo = lines({"alpha -> beta", "gamma -> delta"});
    EXPECT_EQ(got, c.fifo              ? small_records
                   : c.records_to_file ? echo
                                       : record_bytes("alpha", "beta") + lines({"alpha -> beta"})
                                             + record_bytes("gamma", "delta") + lines({"gamma -> delta"}));
}

INSTANTIATE_TEST_SUITE_P(Table, CliPipeDepth,
                         testing::Values(deep_pipe_case{"echo_lines", true, 0}, deep_pipe_case{"records_and_echo_lines", false, 0},
                                         deep_pipe_case{"records_into_a_fifo", false, 0, true},
                                         deep_pipe_case{"already_deeper", true, 2 << 20}),
                         case_name);

// Standard output a pipe left non-blocking, read slowly: everything is
// delivered, status 0.
TEST_F(Cli, NonBlockingStandardOutputIsWaitedOn)
{
    if (windows_build)
        GTEST_SKIP() << "non-blocking pipes are POSIX";
    write("in.txt", many_lines(2 << 20));
    const run_result whole = run({"in.txt", "whole.rec"});
    const run_result together = run({"in.txt"});
    for (const bool records_to_file : {true, false}) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
        const pid_t converter = fork();
        if (converter == 0) {
            close(ends[0]);
            dup2(ends[1], 1);
            exec_on_in_txt(dir, false, records_to_file);
        }
        close(ends[1]);
        std::string got;
        char buffer[1 << 16];
        for (int reads = 0;; ++reads) {
            if (reads < 20)
                usleep(20000);  // a slow reader at first, so that the pipe fills
            const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        close(ends[0]);
        int status = 0;
        waitpid(converter, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << records_to_file;
        EXPECT_EQ(got.size(), (records_to_file ? whole.out : together.out).size()) << records_to_file;
        EXPECT_TRUE(got == (records_to_file ? whole.out : together.out)) << records_to_file;
        if (records_to_file) {
            EXPECT_EQ(read("out.rec"), read("whole.rec"));
        }
    }
}

// A pipe that holds exactly what the first read asks for, its writer then
// waiting for the last line's echo: the records and echo lines are written
// out before the next read waits.
TEST_F(Cli, InputThatFillsAReadExactlyIsWrittenOut)
{
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    // Held open for writing, so that the FIFO keeps what is written before
    // linerec opens it.
    const int fd = open(at("fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fcntl(fd, F_SETPIPE_SZ, 1 << 20) < (1 << 20))
        GTEST_SKIP() << "the pipe cannot be grown to a megabyte";
    // The first read asks for the input block less its slack: 262,000
    // bytes, 16,375 lines of 16.
    constexpr std::size_t lines_count = 16375;
    std::string input;
    for (std::size_t i = 0; i < lines_count; ++i) {
        const std::string number = std::to_string(100000000 + i);
        input += "entry " + number + "\n";
    }
    ASSERT_EQ(input.size(), 262000u);
    ASSERT_EQ(::write(fd, input.data(), input.size()), 262000);
    const pid_t converter = fork();
    if (converter == 0) {
        const int out = open((dir / "echo.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        reset_signals();
        exec_linerec({(dir / "fifo").string(), (dir / "out.rec").string()});
    }
    // The echo follows its records, a moment later: wait for both.
    std::string records;
    std::string echo;
    const auto echo_lines = [&] { return std::count(echo.begin(), echo.end(), '\n'); };
    for (int waited = 0; waited < 5000 && (records.size() < record_size * lines_count || echo_lines() < static_cast<std::ptrdiff_t>(lines_count));
         waited += 10) {
        usleep(10000);
        records = read("out.rec");
        echo = read("echo.txt");
    }
    close(fd);
    int status = 0;
    waitpid(converter, &status, 0);
    EXPECT_EQ(records.size(), record_size * lines_count) << "the records waited for more input";
    EXPECT_EQ(echo_lines(), static_cast<std::ptrdiff_t>(lines_count)) << "the echo waited for more input";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
