// Pipelines, shared streams, stop signals and slow input.
#include "cli.hpp"

#include <sched.h>

namespace {

using namespace linerec_cli;
// Found by the tables' rows, which are declared here.
using linerec_cli::PrintTo;

// The CPUs this process, and so linerec, may run on.
int usable_cpus()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The whole records a file size limit of one 512-byte block holds.
constexpr std::size_t records_in_512 = 512 / record_size;

std::string times(std::size_t count, const std::string& bytes)
{
    std::string repeated;
    for (std::size_t i = 0; i < count; ++i)
        repeated += bytes;
    return repeated;
}

// Lines whose records and echo lines together pass a 512-byte limit.
const std::string twenty_lines = times(20, "a b\n");

// A field one byte too long for its place in the record.
const std::string lead_too_long = std::string(linerec::max_lead_text + 1, 'L') + " w\n";
const std::string last_too_long = "lead " + std::string(linerec::max_last_word + 1, 'W') + "\n";

// A shell line: linerec on in.txt into out.rec, with the shim and these
// variables, in the background, stopped by SIGTERM once the shim's pause
// has begun; the status goes to the file status.
std::string stopped_in_a_pause(std::vector<std::pair<std::string, std::string>> variables)
{
    variables.emplace_back("LINEREC_PAUSE_MARK", "mark");
    return shim_and(variables)
        + " in.txt out.rec > /dev/null & for i in $(seq 1000); do [ -e mark ] && break; sleep 0.01; done;"
          " kill -TERM $!; wait $! 2>/dev/null; echo $? > status";
}

// Lines enough for both workers to take turns.
const std::string many_short_lines = times(40000, "a b\n");

// The files a run leaves, and no file of thread attempts: no thread was
// asked for. Not where a sanitizer's runtime may ask for one of its own.
std::vector<std::pair<std::string, std::optional<std::string>>> and_no_thread(
    std::vector<std::pair<std::string, std::optional<std::string>>> files)
{
#ifndef LINEREC_SANITIZED
    files.emplace_back("attempts", std::nullopt);
#endif
    return files;
}

// --- pipelines, shared streams, signals and slow input ---------------------


struct shell_case {
    const char* name;
    std::string script;  // "$@" runs linerec; the script writes its status to the file status
    std::string status;
    std::string err;  // the script's standard error, line ends the platform's
    std::vector<std::pair<std::string, std::optional<std::string>>> files;  // what each holds; nothing: absent
    bool posix_only = false;
    std::string input = small_input;  // in.txt
    bool needs_shim = false;          // a native, dynamically linked build's
    bool needs_two_cpus = false;      // two workers: the process may use two CPUs
};

class CliShell : public Cli, public testing::WithParamInterface<shell_case> {};

TEST_P(CliShell, NothingLostNothingOverwritten)
{
    const shell_case& c = GetParam();
    if (c.posix_only && windows_build)
        GTEST_SKIP() << "a POSIX shell's descriptors have no counterpart under the emulator";
    if (c.needs_shim && foreign_build)
        GTEST_SKIP() << "the fault is injected into the C library of a native, dynamically linked build";
    if (c.needs_two_cpus && usable_cpus() < 2)
        GTEST_SKIP() << "one CPU: one worker, which writes each block at once";
    write("in.txt", c.input);
    write("kept.rec", kept);
    std::string records;
    if (c.input != small_input) {
        ASSERT_EQ(run({"in.txt", "whole.rec"}).status, 0);
        records = read("whole.rec");
    }
    const run_result r = shell(c.script);
    EXPECT_EQ(read("status"), c.status + "\n");
    std::string err;
    for (char ch : c.err)
        err += ch == '\n' ? lines({""}) : std::string(1, ch);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(read("in.txt"), c.input);
    for (const auto& [name, bytes] : c.files) {
        if (!bytes)
            EXPECT_FALSE(exists(name)) << name;
        else
            EXPECT_EQ(read(name), *bytes == "RECORDS" ? records : *bytes) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliShell,
    testing::Values(
        // The echo's reader leaves after one line: every record is written.
        shell_case{"echo_reader_leaves", R"({ "$@" in.txt out.rec; echo $? > status; } | head -n 1 > first.txt)", "0", "",
                   {{"out.rec", "RECORDS"}, {"first.txt", lines({"entry number -> 0"})}}, false, many_lines(8 << 20)},
        shell_case{"descriptors_closed", R"("$@" in.txt out.rec <&- >&- 2>&-; echo $? > status)", "0", "",
                   {{"out.rec", "RECORDS"}}, true, many_lines(3 << 20)},
        shell_case{"output_is_stdout", R"("$@" in.txt kept.rec >> kept.rec; echo $? > status)", "1",
                   "Unable to write kept.rec\n", {{"kept.rec", kept}}},
        shell_case{"output_is_stdout_truncated", R"("$@" in.txt out.rec > out.rec; echo $? > status)", "1",
                   "Unable to write out.rec\n", {{"out.rec", ""}}},
        shell_case{"output_is_dev_stdout", R"("$@" in.txt /dev/stdout >> kept.rec; echo $? > status)", "1",
                   "Unable to write /dev/stdout\n", {{"kept.rec", kept}}, true},
        shell_case{"output_is_proc_fd_1", R"("$@" in.txt /proc/self/fd/1 >> kept.rec; echo $? > status)", "1",
                   "Unable to write /proc/self/fd/1\n", {{"kept.rec", kept}}, true},
        shell_case{"output_is_stderr", R"("$@" in.txt kept.rec 2>> kept.rec; echo $? > status)", "1", "",
                   {{"kept.rec", kept + "Unable to write kept.rec\n"}}, true},
        shell_case{"output_is_the_stdout_pipe", R"({ "$@" in.txt /dev/stdout; echo $? > status; } | cat > piped)", "1",
                   "Unable to write /dev/stdout\n", {{"piped", ""}}, true},
        shell_case{"null_device_as_output_and_stdout", R"("$@" in.txt /dev/null > /dev/null; echo $? > status)", "0", "", {},
                   true},
        shell_case{"stdout_appends_to_input", R"("$@" in.txt out.rec >> in.txt; echo $? > status)", "1",
                   "Unable to write in.txt\n", {{"out.rec", std::nullopt}}},
        shell_case{"stdout_appends_to_input_records_on_stdout", R"("$@" in.txt >> in.txt; echo $? > status)", "1",
                   "Unable to write in.txt\n", {}},
        shell_case{"stderr_appends_to_input", R"("$@" in.txt out.rec 2>> in.txt; echo $? > status)", "1", "",
                   {{"out.rec", std::nullopt}}},
        // Standard error is looked at first: the message would reach the input.
        shell_case{"stdout_and_stderr_append_to_input", R"("$@" in.txt out.rec >> in.txt 2>&1; echo $? > status)", "1",
                   "", {{"out.rec", std::nullopt}}},
        // Standard output closed at start: records cannot reach it, echo
        // lines may be lost.
        shell_case{"records_on_closed_stdout", R"("$@" in.txt >&-; echo $? > status)", "255", "", {}},
        shell_case{"echo_on_closed_stdout_is_lost", R"("$@" in.txt out.rec >&-; echo $? > status)", "0", "",
                   {{"out.rec", small_records}}},
        shell_case{"records_on_closed_stdout_missing_input", R"("$@" missing.txt >&-; echo $? > status)", "1",
                   "Unable to read missing.txt\n", {}, true},
        // Fields cut in records that were never written: no summary.
        shell_case{"cut_fields_into_a_full_device", R"("$@" in.txt /dev/full; echo $? > status)", "255", "", {}, true,
                   lead_too_long + last_too_long},
        shell_case{"cut_fields_on_a_full_stdout", R"("$@" in.txt > /dev/full; echo $? > status)", "255", "", {}, true,
                   lead_too_long},
        // ulimit -f 1: 512 bytes, whole records_in_512 of them.
        shell_case{"cut_fields_past_a_file_size_limit", R"(ulimit -f 1; "$@" in.txt out.rec; echo $? > status)", "255",
                   "", {{"out.rec", std::string(record_size * records_in_512, '\0')}}, true,
                   std::string(records_in_512, '\n') + lead_too_long},
        // Records and echo lines on one standard output are not cut back to
        // whole records: all 512 bytes stay.
        shell_case{"shared_stdout_past_a_file_size_limit", R"(ulimit -f 1; "$@" in.txt > out.bytes; echo $? > status)",
                   "255", "", {{"out.bytes", times(20, record_bytes("a", "b") + "a -> b\n").substr(0, 512)}}, true,
                   twenty_lines},
        // A close that reports a lost write fails the run.
        shell_case{.name = "output_close_fails", .script = shim_and({{"LINEREC_FAIL_CLOSE_OF", "out.rec"}})
                       + " in.txt out.rec; echo $? > status",
                   .status = "255", .err = "", .files = {{"out.rec", small_records}}, .posix_only = true, .needs_shim = true},
        // A stop during a failed write of records waits until the file is
        // cut back to whole records: the shim holds the failed write for two
        // seconds, and the stop comes then.
        shell_case{.name = "stop_during_a_failed_write",
                   .script = "ulimit -f 1; " + stopped_in_a_pause({{"LINEREC_FAILED_WRITE_PAUSE", "2000000"}}),
                   .status = "143", .err = "", .files = {{"out.rec", times(records_in_512, record_bytes("a", "b"))}},
                   .posix_only = true, .input = twenty_lines, .needs_shim = true},
        // A block's records go out in two writes, the next worker woken
        // between them: a stop there waits for the second, so that no
        // record is cut. The shim holds the second write for a second.
        shell_case{.name = "stop_between_the_writes_of_a_block",
                   .script = stopped_in_a_pause({{"LINEREC_SECOND_WRITE_PAUSE", "1000000"}})
                       + "; echo $(( $(wc -c < out.rec) % " + std::to_string(record_size) + " )) > cut",
                   .status = "143", .err = "", .files = {{"cut", "0\n"}},
                   .posix_only = true, .input = many_short_lines, .needs_shim = true, .needs_two_cpus = true},
        // A stop once every write of records is over lands at once, after
        // the stop thread has ended: the shim holds the output's close for
        // a second, and the stop comes then.
        shell_case{.name = "stop_after_the_writes",
                   .script = stopped_in_a_pause({{"LINEREC_PAUSE_CLOSE_OF", "out.rec"}}),
                   .status = "143", .err = "", .files = {{"out.rec", "RECORDS"}},
                   .posix_only = true, .input = many_short_lines, .needs_shim = true, .needs_two_cpus = true},
        // Records and echo lines to the null device: one worker, and no
        // thread asked for.
        shell_case{.name = "null_device_asks_for_no_thread",
                   .script = shim_and({{"LINEREC_FAIL_THREADS", "attempts"}}) + " in.txt /dev/null > /dev/null; echo $? > status",
                   .status = "0", .err = "", .files = and_no_thread({}),
                   .input = many_short_lines, .needs_shim = true},
        // On one CPU: one worker, and no thread asked for.
        shell_case{.name = "one_cpu_asks_for_no_thread",
                   .script = "taskset -c 0 " + shim_and({{"LINEREC_FAIL_THREADS", "attempts"}})
                       + " in.txt out.rec > /dev/null; echo $? > status",
                   .status = "0", .err = "", .files = and_no_thread({{"out.rec", times(40000, record_bytes("a", "b"))}}),
                   .input = many_short_lines, .needs_shim = true},
        // A write of records that fails once, where later ones would go
        // through: nothing more is written, and no echo line shows.
        shell_case{.name = "records_write_fails_once",
                   .script = shim_and({{"LINEREC_FAIL_WRITE_ONCE", "1"}}) + " in.txt out.rec > echo.txt; echo $? > status",
                   .status = "255", .err = "", .files = {{"out.rec", ""}, {"echo.txt", ""}},
                   .input = many_short_lines, .needs_shim = true},
        // The same where the stop thread takes the stop, and the run ends
        // with that write: the stop still ends it. The stop thread starts,
        // the second worker cannot.
        shell_case{.name = "stop_thread_takes_a_stop_as_the_run_ends",
                   .script = "ulimit -f 1100; "
                       + stopped_in_a_pause({{"LINEREC_FAILED_WRITE_PAUSE", "1000000"}, {"LINEREC_FAIL_THREADS", "attempts"},
                                             {"LINEREC_THREADS_STARTED", "1"}}),
                   .status = "143", .err = "",
                   .files = {{"out.rec", times(1100 * 512 / record_size, record_bytes("a", "b"))}, {"attempts", "+"}},
                   .posix_only = true, .input = times(13000, "a b\n"), .needs_shim = true}),
    case_name);

// A FIFO as input, beside a standard output or standard error that is a
// pipe: that is another pipe, and the run converts. Only the FIFO itself is
// refused, as it would be fed by what linerec writes.
struct fifo_case {
    const char* name;
    std::string script;  // "$@" runs linerec on fifo, which in.txt is written into; the status goes to the file status
    std::string status;
    std::string err;          // the script's standard error, line ends the platform's
    std::string records_in = {};   // the file the records went to; empty: none may exist
    std::string echo_in = {};      // the file the echo went to, if any
    std::string messages_in = {};  // the file standard error went to, which must stay empty
};

class CliFifoBesidePipes : public Cli, public testing::WithParamInterface<fifo_case> {};

TEST_P(CliFifoBesidePipes, OnlyTheSamePipeIsRefused)
{
    const fifo_case& c = GetParam();
    const std::string input = many_lines(1 << 20);
    write("in.txt", input);
    const run_result whole = run({"in.txt", "whole.rec"});
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    const run_result r = shell(c.script);
    EXPECT_EQ(read("status"), c.status + "\n");
    EXPECT_EQ(r.err, c.err.empty() ? "" : lines({c.err}));
    if (c.records_in.empty()) {
        EXPECT_FALSE(exists("out.rec"));
    } else if (c.records_in == c.echo_in) {
        // Records and echo lines share standard output, each record before its echo line.
        const run_result shared = run({"in.txt"});
        ASSERT_EQ(shared.status, 0);
        EXPECT_TRUE(read(c.records_in) == shared.out) << "records and echo differ";
    } else {
        EXPECT_TRUE(read(c.records_in) == read("whole.rec")) << "records differ";
    }
    if (!c.echo_in.empty() && c.echo_in != c.records_in) {
        EXPECT_TRUE(read(c.echo_in) == whole.out) << "echo differs";
    }
    if (!c.messages_in.empty()) {
        EXPECT_EQ(read(c.messages_in), "");
    }
}

// Feeds the FIFO for as long as linerec reads it.
const std::string feed_fifo = "(cat in.txt > fifo 2>/dev/null &); ";

INSTANTIATE_TEST_SUITE_P(
    Table, CliFifoBesidePipes,
    testing::Values(
        fifo_case{"stdout_and_stderr_piped", feed_fifo + R"({ "$@" fifo out.rec 2>&1; echo $? > status; } | cat > echo.txt)",
                  "0", "", "out.rec", "echo.txt"},
        fifo_case{"stdout_piped", feed_fifo + R"({ "$@" fifo out.rec; echo $? > status; } | cat > echo.txt)", "0", "",
                  "out.rec", "echo.txt"},
        fifo_case{"stderr_piped", feed_fifo + R"({ "$@" fifo out.rec 2>&1 > echo.txt; echo $? > status; } | cat > err.txt)",
                  "0", "", "out.rec", "echo.txt", "err.txt"},
        fifo_case{"records_on_piped_stdout", feed_fifo + R"({ "$@" fifo 2>&1; echo $? > status; } | cat > out.bytes)", "0",
                  "", "out.bytes", "out.bytes"},
        // Opened for reading and writing, the FIFO needs no other writer; a
        // run that went on would read it for ever.
        fifo_case{"stdout_is_the_fifo", R"(timeout 120 "$@" fifo out.rec 1<> fifo; echo $? > status)", "1",
                  "Unable to write fifo"},
        fifo_case{"stderr_is_the_fifo", R"(timeout 120 "$@" fifo out.rec 2<> fifo; echo $? > status)", "1", ""}),
    case_name);

// Records and echo lines share standard output, and its reader leaves: the
// run stops at once, without reading the rest. The input comes from a pipe
// whose writer would be left waiting if the run went on reading.
TEST_F(Cli, RecordReaderLeavesAndTheRunStops)
{
    write("in.txt", many_lines(40 << 20));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    const run_result r = shell(R"((trap '' PIPE; cat in.txt > fifo 2>/dev/null; echo $? > writer) &
{ "$@" fifo; echo $? > status; } | head -c 8200 > head.bytes; wait)");
    EXPECT_EQ(read("status"), "255\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read("head.bytes").size(), 8200u);
    EXPECT_NE(read("writer"), "0\n") << "linerec read the whole input";
}

// A file that cannot grow: the run fails with whole records, an exact prefix.
TEST_F(Cli, FileSizeLimitLeavesWholeRecords)
{
    if (windows_build)
        GTEST_SKIP() << "no file size limit on Windows";
    write("in.txt", many_lines(2 << 20));
    ASSERT_EQ(run({"in.txt", "whole.rec"}).status, 0);
    const std::string whole = read("whole.rec");
    for (const char* echo : {"/dev/null", "echo.txt"}) {
        const run_result r = shell("ulimit -f 600; \"$@\" in.txt out.rec > "s + echo + "; echo $? > status");
        EXPECT_EQ(read("status"), "255\n") << echo;
        EXPECT_EQ(r.err, "");
        const std::string records = read("out.rec");
        EXPECT_GT(records.size(), 0u);
        EXPECT_LT(records.size(), whole.size());
        EXPECT_EQ(records.size() % record_size, 0u) << echo;
        EXPECT_EQ(records, whole.substr(0, records.size())) << echo;
    }
}

// Killed by a stop signal while it writes: the process still ends by that
// signal, and the record file holds whole records, an exact prefix.
class CliStopSignal : public Cli, public testing::WithParamInterface<int> {};

TEST_P(CliStopSignal, LeavesWholeRecords)
{
    if (windows_build)
        GTEST_SKIP() << "POSIX signals";
    if (foreign_build && GetParam() >= SIGRTMIN)
        GTEST_SKIP() << "the emulator keeps real-time signals for itself";
    const std::string record = record_bytes("alpha beta", "gamma");
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    for (int delay_ms : {5, 20, 60, 150}) {
        // An endless input, fed as fast as linerec takes it.
        const pid_t feeder = fork();
        if (feeder == 0) {
            const int fd = open(at("fifo").c_str(), O_WRONLY);
            std::string lines;
            for (int i = 0; i < 4096; ++i)
                lines += "alpha beta gamma\n";
            while (fd >= 0 && ::write(fd, lines.data(), lines.size()) > 0) {
            }
            _exit(0);
        }
        const pid_t converter = fork();
        if (converter == 0)
            become_linerec(dir, {"fifo", "out.rec"});
        usleep(static_cast<useconds_t>(delay_ms) * 1000);
        kill(converter, GetParam());
        int status = 0;
        waitpid(converter, &status, 0);
        kill(feeder, SIGKILL);
        waitpid(feeder, nullptr, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << delay_ms << " ms";
        EXPECT_EQ(WTERMSIG(status), GetParam());
        const std::string records = read("out.rec");
        ASSERT_EQ(records.size() % record_size, 0u) << delay_ms << " ms";
        for (std::size_t at = 0; at < records.size(); at += record_size)
            ASSERT_EQ(records.compare(at, record_size, record), 0) << "record " << at / record_size;
    }
}

// Every asynchronous signal whose default action ends the process.
INSTANTIATE_TEST_SUITE_P(Signals, CliStopSignal,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                         SIGIO, SIGXCPU, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMAX),
                         [](const auto& instance) { return "signal_" + std::to_string(instance.param); });

// Stopped while it writes, where two workers take turns: on a large file,
// or on lines whose echo outgrows their record, fed through a FIFO. The stop
// thread takes the stop once the write of records in hand is over: whole
// records.
struct stop_beside_threads_case {
    const char* name;
    bool fifo;  // fed without end through a FIFO; else a 48 MB file
    // The file then grown, sparse, to this size: past 2 GiB, which a 32-bit
    // build opens and reads only with 64-bit offsets.
    std::uint64_t sparse_size = 0;
};

class CliStopBesideThreads : public Cli, public testing::WithParamInterface<stop_beside_threads_case> {};

TEST_P(CliStopBesideThreads, LeavesWholeRecords)
{
    const stop_beside_threads_case& c = GetParam();
    if (windows_build)
        GTEST_SKIP() << "POSIX signals";
    // 81 bytes: one piece, whose echo line takes 84.
    const std::string line = std::string(29, 'L') + " " + std::string(50, 'W') + "\n";
    const std::string record = record_bytes(std::string(29, 'L'), std::string(50, 'W'));
    std::string block;
    for (int i = 0; i < 4096; ++i)
        block += line;
    std::size_t lines = SIZE_MAX;  // then a sparse file's NULs, a blank record each 81 bytes
    if (c.fifo) {
        ASSERT_EQ(mkfifo(at("in.txt").c_str(), 0600), 0);
    } else {
        std::ofstream file(at("in.txt"), std::ios::binary);
        for (lines = 0; lines * line.size() < (48u << 20); lines += 4096)
            file << block;
    }
    if (c.sparse_size)
        fs::resize_file(at("in.txt"), c.sparse_size);
    const std::string blank = record_bytes("", "");
    std::size_t most = 0;  // the most records any run wrote
    // Every few milliseconds while a large file is still being written: a
    // stop lands inside a write now and then.
    for (int delay_ms = 1; delay_ms < (c.fifo ? 160 : 400); delay_ms += delay_ms < 64 ? 3 : 30) {
        pid_t feeder = -1;
        if (c.fifo) {
            feeder = fork();
            if (feeder == 0) {
                const int fd = open(at("in.txt").c_str(), O_WRONLY);
                while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
                }
                _exit(0);
            }
        }
        const pid_t converter = fork();
        if (converter == 0) {
            become_linerec(dir, {"in.txt", "out.rec"});
        }
        usleep(static_cast<useconds_t>(delay_ms) * 1000);
        kill(converter, SIGTERM);
        int status = 0;
        waitpid(converter, &status, 0);
        if (feeder > 0) {
            kill(feeder, SIGKILL);
            waitpid(feeder, nullptr, 0);
        }
        // A large file may be converted before the signal comes.
        EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == SIGTERM : !c.fifo && WEXITSTATUS(status) == 0)
            << delay_ms << " ms";
        const std::string records = read("out.rec");
        ASSERT_EQ(records.size() % record_size, 0u) << delay_ms << " ms";
        for (std::size_t at = 0; at < records.size(); at += record_size)
            ASSERT_EQ(records.compare(at, record_size, at / record_size < lines ? record : blank), 0) << "record " << at / record_size;
        most = std::max(most, records.size());
    }
    if (c.sparse_size) {
        EXPECT_GT(most, 0u) << "no run wrote a record";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CliStopBesideThreads,
                         testing::Values(stop_beside_threads_case{"large_file", false},
                                         stop_beside_threads_case{"echo_writer_first", true},
                                         stop_beside_threads_case{"file_past_2_gib", false, (2ull << 30) + 100}),
                         case_name);

// A writer that sends two lines and then waits: their records are in the
// file before it goes on, and a SIGTERM then loses none of them.
TEST_F(Cli, SlowInputIsConvertedAsItArrives)
{
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    const pid_t converter = fork();
    if (converter == 0)
        become_linerec(dir, {"fifo", "out.rec"});
    const int fd = open(at("fifo").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "alpha beta\ngamma delta\nhalf a li", 32), 32);
    std::string records;
    // Until the two whole lines' records are there.
    for (int waited = 0; waited < 10000 && records.size() < 2 * record_size; waited += 10) {
        usleep(10000);
        records = read("out.rec");
    }
    EXPECT_EQ(records, small_records);
    kill(converter, SIGTERM);
    int status = 0;
    waitpid(converter, &status, 0);
    close(fd);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(read("out.rec"), small_records);
}

// A thread that cannot start is not asked for again. With none to be had,
// one worker converts and writes every block, and asks for a thread once a
// run, not once a block: the same bytes, status 0. Records to a file ask
// first for the thread that takes the stops, and for no worker without it.
struct cannot_start_case {
    const char* name;
    bool records_to_file;  // else records and echo lines to standard output
    const char* started;   // threads that do start, the first asked for
    std::size_t attempts;            // threads asked for that could not start
    std::size_t attempts_sanitized;  // at most, where the runtime may ask for one of its own
};

void PrintTo(const cannot_start_case& c, std::ostream* os)
{
    *os << c.name;
}

class CliThreadThatCannotStart : public Cli, public testing::WithParamInterface<cannot_start_case> {};

TEST_P(CliThreadThatCannotStart, IsNotAskedForAgain)
{
    const cannot_start_case& c = GetParam();
    if (foreign_build)
        GTEST_SKIP() << "the fault is injected into the C library of a native, dynamically linked build";
    write("in.txt", many_lines(6 << 20));
    std::vector<std::string> args = {program(), "in.txt"};
    if (c.records_to_file)
        args.push_back("out.rec");
    const run_result whole = run(c.records_to_file ? std::vector<std::string>{"in.txt", "whole.rec"} : std::vector<std::string>{"in.txt"});
    ASSERT_EQ(whole.status, 0);
    std::vector<std::pair<std::string, std::string>> environment = with_shim;
    environment.emplace_back("LINEREC_FAIL_THREADS", (dir / "attempts").string());
    environment.emplace_back("LINEREC_THREADS_STARTED", c.started);
    const run_result r = spawn(program(), args, {.environment = environment});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (c.records_to_file) {
        EXPECT_TRUE(read("out.rec") == read("whole.rec"));
    }
    EXPECT_TRUE(r.out == whole.out);
#ifdef LINEREC_SANITIZED
    EXPECT_LE(read("attempts").size(), c.attempts_sanitized) << "asked for a thread again";
#else
    EXPECT_EQ(read("attempts").size(), c.attempts) << "asked for a thread again";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliThreadThatCannotStart,
    testing::Values(
        // The stop thread is asked for first, and no worker without it.
        cannot_start_case{"records_to_a_file", true, "0", 1, 2},
        cannot_start_case{"records_to_a_file_beside_the_stop_thread", true, "1", 1, 2},
        cannot_start_case{"records_to_standard_output", false, "0", 1, 2}),
    case_name);

} // namespace
