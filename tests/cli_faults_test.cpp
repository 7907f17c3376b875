// Faults: full devices and file systems, read errors, limits, and an output that is the input.
#include "cli.hpp"

namespace {

using namespace linerec_cli;
// Found by the tables' rows, which are declared here.
using linerec_cli::PrintTo;

// --- faults ----------------------------------------------------------------

TEST_F(Cli, FullOutputDeviceGivesStatusMinus1)
{
    if (windows_build)
        GTEST_SKIP() << "no full device on Windows";
    write("in.txt", "a b\nc d\n");
    // /dev/full opens like an ordinary file, but a write to it fails with ENOSPC, so the failure
    // comes when records are written and not when the output is opened.
    const run_result r = run({"in.txt", "/dev/full"});
    EXPECT_EQ(r.status, failure_status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "") << "no record reached the file, so none is echoed";
    EXPECT_EQ(read("in.txt"), "a b\nc d\n");
}

// A file system that fills up: the same failure on every platform, and the
// record file is cut back to whole records, an exact prefix.
TEST_F(Cli, FullFileSystemGivesStatusMinus1)
{
    fs::create_directory(at("small"));
    // The folder made above is the mount point. The user check comes first, so without root no
    // mount is even tried.
    if (geteuid() != 0 || std::system(("mount -t tmpfs -o size=64k tmpfs '" + at("small").string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    std::string input;
    // A record has room for a field of 50 characters, so 5000 records need at least 250000 bytes,
    // far more than the 65536 the mount holds. The input itself lies outside the mount.
    for (int i = 0; i < 5000; ++i)
        input += "entry " + std::to_string(i) + "\n";
    write("in.txt", input);
    // The same input converted where there is room gives the bytes that the cut file must be a
    // prefix of.
    ASSERT_EQ(run({"in.txt", "whole.rec"}).status, 0);
    const run_result r = run({"in.txt", "small/out.rec"});
    // Read before the unmount, since the contents of a tmpfs go with it.
    const std::string records = read("small/out.rec");
    std::system(("umount '" + at("small").string() + "'").c_str());
    EXPECT_EQ(r.status, failure_status);
    EXPECT_EQ(r.err, "");
    // Without this, an empty file would pass both checks below: 0 is a multiple of any record
    // size, and an empty string is a prefix of everything.
    EXPECT_GT(records.size(), 0u);
    EXPECT_EQ(records.size() % record_size, 0u);
    EXPECT_EQ(records, read("whole.rec").substr(0, records.size()));
    EXPECT_EQ(read("in.txt"), input);
}

// The same full device stands behind standard output twice. With no output named, the records go
// there and their loss is a failure; with out.rec named, only the echoes are lost and the status
// stays 0.
TEST_F(Cli, FullStandardOutputFailsOnlyWhenItHoldsTheRecords)
{
    if (windows_build)
        GTEST_SKIP() << "no full device on Windows";
    write("in.txt", "a b\n");
    // The redirection is made by the shell, and the program's status goes through a file because
    // the shell's own status is that of the echo.
    const run_result records_there = shell("\"$@\" in.txt >/dev/full; echo $? > status");
    // An exit status keeps only its low 8 bits, so -1 is seen as 255.
    EXPECT_EQ(read("status"), "255\n");
    EXPECT_EQ(records_there.err, "");
    const run_result echoes_only = shell("\"$@\" in.txt out.rec >/dev/full; echo $? > status");
    EXPECT_EQ(read("status"), "0\n");
    EXPECT_EQ(read("out.rec"), record_bytes("a", "b"));
}

TEST_F(Cli, ReadErrorIsReported)
{
    if (windows_build)
        GTEST_SKIP() << "/proc/self/mem is Linux's";
    // Opening this file succeeds, but reading at offset 0 fails, as nothing is mapped at address
    // 0. That gives a read error after a good open.
    const run_result r = run({"/proc/self/mem", "out.rec"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to read /proc/self/mem"}));
    // The output is already created when the first read fails, unlike with an input that cannot be
    // opened, where no output appears.
    EXPECT_TRUE(exists("out.rec"));
}

struct same_file_case {
    const char* name;
    // Makes the second name; null means that the input's own name is given as the output.
    void (*link)(const fs::path& target, const fs::path& link);
};

class CliSameFile : public Cli, public testing::WithParamInterface<same_file_case> {};

TEST_P(CliSameFile, OutputThatIsTheInputIsRefused)
{
    const std::string input = "alpha beta\r\ngamma delta\n";
    write("in.txt", input);
    if (GetParam().link)
        GetParam().link(at("in.txt"), at("other.txt"));
    // The message must show the output as it was typed, so the linked rows expect other.txt and
    // not the name of the file behind it.
    const std::string output = GetParam().link ? "other.txt" : "in.txt";
    const run_result r = run({"in.txt", output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to write " + output}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read("in.txt"), input);
}

// The last argument makes each row's test name suffix, which must be unique within the suite. The
// lambdas capture nothing, which lets them convert to the plain function pointer in the row.
INSTANTIATE_TEST_SUITE_P(Table, CliSameFile,
                         testing::Values(same_file_case{"same_name", nullptr},
                                         same_file_case{"hard_link",
                                                        [](const fs::path& target, const fs::path& link) {
                                                            fs::create_hard_link(target, link);
                                                        }},
                                         same_file_case{"symbolic_link",
                                                        [](const fs::path& target, const fs::path& link) {
                                                            fs::create_symlink(target, link);
                                                        }}),
                         case_name);

TEST_F(Cli, OutputInFolderWithoutWritePermissionIsReported)
{
    if (windows_build && geteuid() == 0)
        GTEST_SKIP() << "as root, permissions bind nobody under the emulator";
    const std::string input = "a b\n";
    write("in.txt", input);
    fs::create_directory(at("locked"));
    // Mode 0555: the folder can be listed and entered, but no file can be created in it.
    fs::permissions(at("locked"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read
                                      | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // Root passes over permission bits, so the run must be made without root's rights for the
    // folder to refuse it.
    const run_result r = run_unprivileged({"in.txt", "locked/out.rec"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to write locked/out.rec"}));
    EXPECT_FALSE(exists("locked/out.rec"));
    EXPECT_EQ(read("in.txt"), input);
}

TEST_F(Cli, UnreadableInputIsReportedBeforeOutputIsCreated)
{
    if (windows_build && geteuid() == 0)
        GTEST_SKIP() << "as root, permissions bind nobody under the emulator";
    const std::string input = "a b\n";
    write("in.txt", input);
    // Mode 0000, so that opening the input fails, and not a later read.
    fs::permissions(at("in.txt"), fs::perms::none);
    const run_result r = run_unprivileged({"in.txt", "out.rec"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to read in.txt"}));
    // A missing out.rec shows the order: the input is opened first, and a failure there ends the
    // run before the output is touched.
    EXPECT_FALSE(exists("out.rec"));
    // Read permission has to come back first, or a test run by an ordinary user could not read its
    // own file below.
    fs::permissions(at("in.txt"), fs::perms::owner_read);
    EXPECT_EQ(read("in.txt"), input);
}

TEST_F(Cli, NamedPipeAsInput)
{
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
    std::string input, records;
    // The lines come to 348890 bytes, more than a Linux pipe holds by default (65536), so the
    // writer has to wait for the reader many times over and the input arrives in pieces.
    for (int i = 0; i < 20000; ++i) {
        input += "piped line " + std::to_string(i) + "\r\n";
        records += record_bytes("piped line", std::to_string(i));
    }
    const pid_t writer = fork();
    if (writer == 0) {
        // Opening a pipe for writing blocks until someone opens it for reading, which is why the
        // writer is a process of its own, started before the run.
        const int fd = open(at("pipe").c_str(), O_WRONLY);
        for (std::size_t done = 0; fd >= 0 && done < input.size();) {
            // The global function is named with "::" because the fixture's own write hides it. It
            // may take fewer bytes than offered, so the loop goes on from what was done.
            const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
            if (n <= 0)
                _exit(1);
            done += static_cast<std::size_t>(n);
        }
        // Leaves at once, without running the exit handlers and buffer flushes that the child has
        // copied from the test process.
        _exit(0);
    }
    const run_result r = run({"pipe", "out.rec"});
    // A reader that never opened the pipe leaves the writer waiting.
    kill(writer, SIGKILL);
    // Reaps the child. Its status is not looked at, since it may have ended by itself or by the
    // signal.
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("out.rec"), records);
}

TEST_F(Cli, ReadErrorMidwayKeepsWhatWasConverted)
{
    if (foreign_build)
        GTEST_SKIP() << "the fault is injected into the C library of a native, dynamically linked build";
    // Less than a block, and a file that passes through both workers'
    // blocks several times before the failure.
    for (const auto& [size, fail_after] : {std::pair{1000000, 600000}, {8000000, 7000000}}) {
        std::string input;
        // Every seventh line, from the first on, ends in CR LF and the others in LF. The loop
        // stops once the size is reached, so the input is never shorter than it.
        for (int i = 0; input.size() < static_cast<std::size_t>(size); ++i)
            input += "entry number " + std::to_string(i) + (i % 7 ? "\n" : "\r\n");
        write("in.txt", input);
        // Exactly the bytes delivered before the failure, even if they end in the middle of a
        // line. Converting them without a fault gives the records and echoes expected of the
        // failing run.
        write("head.txt", input.substr(0, static_cast<std::size_t>(fail_after)));
        const run_result whole_head = run({"head.txt", "head.rec"});
        ASSERT_EQ(whole_head.status, 0);

        // The preloaded library makes reads fail after the given number of bytes. The ASan option
        // lets a sanitized build start although another library is loaded ahead of its runtime.
        const run_result r = spawn(program(), {program(), "in.txt", "out.rec"},
                                   {.environment = {{"LD_PRELOAD", FAULT_SHIM_PATH},
                                                    {"LINEREC_FAIL_READ_AFTER", std::to_string(fail_after)},
                                                    {"ASAN_OPTIONS", "verify_asan_link_order=0"}}});
        EXPECT_EQ(r.status, 1) << size;
        EXPECT_EQ(r.err, lines({"Unable to read in.txt"})) << size;
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of records.
        EXPECT_TRUE(read("out.rec") == read("head.rec")) << size;
        EXPECT_TRUE(r.out == whole_head.out) << size;
        EXPECT_TRUE(read("in.txt") == input) << size;
    }
}

// A Ctrl-Z and a read error further on, in either order: the first in the
// input decides. Before the error, the Ctrl-Z ends the input and the run
// succeeds; after it, the error is reported with the records read before
// it. Early in the input, and late, close together or far apart: several
// runs, since the workers' pace varies from one to the next.
struct ctrl_z_and_error_case {
    const char* name;
    std::size_t size;
    std::size_t ctrl_z_at;
    std::size_t fail_after;  // bytes read before reads fail
};

class CliCtrlZAndReadError : public Cli, public testing::WithParamInterface<ctrl_z_and_error_case> {};

TEST_P(CliCtrlZAndReadError, FirstInTheInputDecides)
{
    const ctrl_z_and_error_case& c = GetParam();
    if (foreign_build)
        GTEST_SKIP() << "the fault is injected into the C library of a native, dynamically linked build";
    std::string input;
    for (int i = 0; input.size() < c.size; ++i)
        input += "entry number " + std::to_string(i) + "\n";
    // One byte is replaced and none inserted, so the length and the offsets in the row still hold.
    input[c.ctrl_z_at] = '\x1a';
    write("in.txt", input);
    const bool ctrl_z_first = c.ctrl_z_at < c.fail_after;
    // Whichever comes first bounds the expected output. With 500000 and 600000 in either order the
    // head is 500000 bytes; only the status and message differ.
    write("head.txt", input.substr(0, std::min(c.ctrl_z_at, c.fail_after)));
    const run_result head = run({"head.txt", "head.rec"});
    ASSERT_EQ(head.status, 0);
    for (int run = 0; run < 5; ++run) {
        const run_result r = spawn(program(), {program(), "in.txt", "out.rec"},
                                   {.environment = {{"LD_PRELOAD", FAULT_SHIM_PATH},
                                                    {"LINEREC_FAIL_READ_AFTER", std::to_string(c.fail_after)},
                                                    {"ASAN_OPTIONS", "verify_asan_link_order=0"}}});
        EXPECT_EQ(r.status, ctrl_z_first ? 0 : 1) << "run " << run;
        EXPECT_EQ(r.err, ctrl_z_first ? "" : lines({"Unable to read in.txt"})) << "run " << run;
        EXPECT_TRUE(read("out.rec") == read("head.rec")) << "run " << run;
        EXPECT_TRUE(r.out == head.out) << "run " << run;
    }
}

// The rows come in pairs with the two offsets swapped. The late ones lie 2000 or 200000 bytes
// apart.
INSTANTIATE_TEST_SUITE_P(
    Table, CliCtrlZAndReadError,
    testing::Values(ctrl_z_and_error_case{"ctrl_z_first_early", 1000000, 500000, 600000},
                    ctrl_z_and_error_case{"error_first_early", 1000000, 600000, 500000},
                    ctrl_z_and_error_case{"ctrl_z_first_close_together", 8000000, 7000000, 7002000},
                    ctrl_z_and_error_case{"error_first_close_together", 8000000, 7002000, 7000000},
                    ctrl_z_and_error_case{"ctrl_z_first_far_apart", 8000000, 7000000, 7200000},
                    ctrl_z_and_error_case{"error_first_far_apart", 8000000, 7200000, 7000000}),
    case_name);

// A record write that fails before the read error in input order decides
// the status, however far ahead of it the reads had run: 255, no message,
// whole records. The read error alone is above.
TEST_F(Cli, FailedRecordWriteBeforeAReadErrorGivesStatusMinus1)
{
    if (foreign_build)
        GTEST_SKIP() << "the fault is injected into the C library of a native, dynamically linked build";
    for (const std::size_t size : {1000000, 6000000}) {
        std::string input;
        for (int i = 0; input.size() < size; ++i)
            input += "entry number " + std::to_string(i) + "\n";
        write("in.txt", input);
        ASSERT_EQ(run({"in.txt", "whole.rec"}).status, 0);
        // 600 blocks of 512 bytes hold the records of some 60 KB of input.
        for (const std::size_t fail_after : {400000, 800000}) {
            // A write past the limit also raises SIGXFSZ, which by default ends the process, and
            // the shell would then report 128 plus the signal's number. A status of 255 means that
            // the program exited by itself.
            const run_result r = shell("ulimit -f 600; " + shim_and({{"LINEREC_FAIL_READ_AFTER", std::to_string(fail_after)}})
                                       + " in.txt out.rec; echo $? > status");
            EXPECT_EQ(read("status"), "255\n") << size << " " << fail_after;
            EXPECT_EQ(r.err, "") << size << " " << fail_after;
            const std::string records = read("out.rec");
            EXPECT_GT(records.size(), 0u);
            EXPECT_EQ(records.size() % record_size, 0u);
            EXPECT_TRUE(records == read("whole.rec").substr(0, records.size())) << size << " " << fail_after;
        }
    }
    // The read fails within the first block, and its records cannot be written.
    const run_result full = shell(shim_and({{"LINEREC_FAIL_READ_AFTER", "1000"}}) + " in.txt /dev/full; echo $? > status");
    // The write failure wins here too, though the read error came after only 1000 bytes: the
    // records of those bytes come before it in input order.
    EXPECT_EQ(read("status"), "255\n");
    EXPECT_EQ(full.err, "");
}

struct odd_input_case {
    const char* name;
    std::string input;
    // The number of records expected; at 0 the last record and last echo are not checked.
    std::size_t records;
    std::string last_record;
    std::string last_echo;
    // The expected message without its line end; empty means that nothing is reported.
    std::string err;
};

class CliOddInput : public Cli, public testing::WithParamInterface<odd_input_case> {};

TEST_P(CliOddInput, ConvertsWhole)
{
    const odd_input_case& c = GetParam();
    write("in.txt", c.input);
    const run_result r = run({"in.txt", "out.rec"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string records = read("out.rec");
    // An assertion that stops the test, because with a file shorter than one record the
    // subtraction below would wrap around and substr would throw.
    ASSERT_EQ(records.size(), c.records * record_size);
    if (c.records > 0) {
        EXPECT_EQ(records.substr(records.size() - record_size), c.last_record);
        EXPECT_TRUE(r.out.ends_with(lines({c.last_echo})));
    }
    // Each record has one echo line, so counting line feeds checks that none is missing or
    // doubled.
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.records);
    EXPECT_EQ(r.err, c.err.empty() ? "" : lines({c.err}));
    EXPECT_EQ(read("in.txt"), c.input);
}

// Pieces of 81 bytes explain the NUL row as well: 200 bytes are 81, 81 and 38, hence 3 records,
// with empty fields and no truncation. In the Ctrl-Z row the first byte already ends the input,
// which leaves no record.
INSTANTIATE_TEST_SUITE_P(
    Table, CliOddInput,
    testing::Values(
        // 12345 pieces of 81 bytes and one of 55: every one a cut word.
        odd_input_case{"megabyte_line_without_lf", std::string(1000000, 'w'), 12346, record_bytes("", std::string(50, 'w')),
                       " -> " + std::string(50, 'w'), "Truncated fields in 12346 of 12346 records"},
        odd_input_case{"only_ctrl_z", std::string(1000, '\x1a'), 0, "", "", ""},
        odd_input_case{"only_nul", std::string(200, '\0'), 3, record_bytes("", ""), " -> ", ""},
        odd_input_case{"only_line_feeds", std::string(5000, '\n'), 5000, record_bytes("", ""), " -> ", ""}),
    case_name);

// Under a tight memory limit a large file converts to the same bytes, status 0.
TEST_F(Cli, AddressSpaceLimitGivesTheSameResult)
{
#ifdef LINEREC_SANITIZED
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than any limit here";
#endif
    if (windows_build || foreign_build)
        GTEST_SKIP() << "the limit would bind the emulator, not linerec";
    write("big.txt", many_lines(6 << 20));
    // The reference run has no limit set by the test; each limited run below must match its
    // records and its echoes.
    const run_result whole = run({"big.txt", "whole.rec"});
    ASSERT_EQ(whole.status, 0);
    for (const int kib : {16000, 20000, 24000, 28000, 32000}) {
        // The limit is in KiB and is inherited by the program. Every pass has a shell of its own,
        // so a limit does not carry over to the next pass or to the test process.
        const run_result r = shell("ulimit -v " + std::to_string(kib) + "; \"$@\" big.txt out.rec");
        EXPECT_EQ(r.status, 0) << kib << ": " << r.err;
        EXPECT_EQ(r.err, "") << kib;
        EXPECT_TRUE(read("out.rec") == read("whole.rec")) << kib;
        EXPECT_TRUE(r.out == whole.out) << kib;
    }
}

} // namespace
