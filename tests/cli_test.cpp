// Runs the built linerec on small inputs and checks all it gives back: the
// record file's bytes, standard output, standard error and the exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "record_bytes.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The program under test, and what runs it when it is a foreign build.
std::string program()
{
    const char* path = std::getenv("LINEREC");
    return path ? path : LINEREC_PATH;
}

std::vector<std::string> runner()
{
    std::vector<std::string> words;
    std::istringstream line(std::getenv("LINEREC_RUNNER") ? std::getenv("LINEREC_RUNNER") : "");
    for (std::string word; line >> word;)
        words.push_back(word);
    return words;
}

const bool windows_build = program().ends_with(".exe");
// Run through an emulator: the C library cannot be preloaded, nor can the
// program be started with an argument list of its own choosing.
const bool foreign_build = !runner().empty();

// The platform's line end on standard output and standard error.
std::string lines(std::initializer_list<std::string> texts)
{
    std::string joined;
    for (const std::string& text : texts)
        joined += text + (windows_build ? "\r\n" : "\n");
    return joined;
}

std::string usage(const std::string& name)
{
    return lines({"Usage: " + name + " input_filename output_filename"});
}

struct run_result {
    int status;
    std::string out, err;
};

// How a child is started, beyond its arguments.
struct launch {
    std::vector<std::pair<std::string, std::string>> environment = {};
    bool unprivileged = false;  // as nobody, when the tests run as root
};

class Cli : public testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        std::string name = (fs::temp_directory_path() / "linerec-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir = name;
    }

    void TearDown() override { fs::remove_all(dir); }

    fs::path at(const std::string& name) const { return dir / name; }

    void write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(at(name), std::ios::binary) << bytes;
    }

    // In one read: record files here run to hundreds of megabytes.
    std::string read(const std::string& name) const
    {
        std::ifstream file(at(name), std::ios::binary | std::ios::ate);
        if (!file)
            return {};
        std::string bytes(static_cast<std::size_t>(file.tellg()), '\0');
        file.seekg(0).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(file.gcount()));
        return bytes;
    }

    bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(at(name))); }

    // Runs linerec in the test's folder with these arguments after its name.
    run_result run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = runner();
        argv.push_back(program());
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(argv.front(), argv);
    }

    // Runs the native program with exactly this argument list, its name included.
    run_result run_as(const std::vector<std::string>& argv) const { return spawn(program(), argv); }

    // Runs the file at path with this argument list.
    run_result spawn(const std::string& path, const std::vector<std::string>& argv, const launch& how = {}) const
    {
        const std::string out_path = (dir / ".stdout").string(), err_path = (dir / ".stderr").string();
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0
                || chdir(dir.c_str()) != 0)
                _exit(127);
            for (const auto& [name, value] : how.environment)
                setenv(name.c_str(), value.c_str(), 1);
            if (how.unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(127);
            execvp(path.c_str(), args.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        run_result result{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read(".stdout"),
                          read(".stderr")};
        fs::remove(out_path);
        fs::remove(err_path);
        return result;
    }

    // Runs a shell script in the test's folder; "$@" in it runs linerec.
    run_result shell(const std::string& script) const
    {
        std::vector<std::string> argv{"sh", "-c", script, "sh"};
        for (const std::string& word : runner())
            argv.push_back(word);
        argv.push_back(program());
        return spawn("/bin/sh", argv);
    }

    // Runs linerec as a user whom file permissions bind, even when the tests
    // run as root: then a copy of it runs as nobody, in a folder open to all.
    run_result run_unprivileged(const std::vector<std::string>& args) const
    {
        if (geteuid() != 0)
            return run(args);
        fs::copy_file(program(), at("linerec"), fs::copy_options::overwrite_existing);
        fs::permissions(dir, fs::perms::all);
        std::vector<std::string> argv = runner();
        argv.push_back(at("linerec").string());
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(argv.front(), argv, {.unprivileged = true});
    }
};

// In a child: every signal at its default, none blocked, and no core file
// from one that dumps core.
void reset_signals()
{
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

// In a child: execs linerec (through its runner, if any) with these
// arguments, descriptors and signals as the child has set them.
[[noreturn]] void exec_linerec(const std::vector<std::string>& args)
{
    std::vector<std::string> words = runner();
    words.push_back(program());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// In a child: becomes linerec, in the folder, with standard input and
// output on the null device.
[[noreturn]] void become_linerec(const fs::path& dir, const std::vector<std::string>& args)
{
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || chdir(dir.c_str()) != 0)
        _exit(127);
    reset_signals();
    exec_linerec(args);
}

// The child's status once it has ended; nothing, and the child killed, if
// it has not ended within timeout_ms.
std::optional<int> wait_for(pid_t pid, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
}

// A table's rows are shown, and their tests named, by their names.
template <typename Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

constexpr auto case_name = [](const auto& instance) { return std::string(instance.param.name); };

// Status -1, as the system reports it.
constexpr int failure_status = 255;

// --- the command line -------------------------------------------------------

struct usage_case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // empty: the usage message
};

class CliArguments : public Cli, public testing::WithParamInterface<usage_case> {};

TEST_P(CliArguments, AnswerWithMessageAndStatus1)
{
    const usage_case& c = GetParam();
    const run_result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.err.empty() && windows_build)
        EXPECT_TRUE(r.err.starts_with("Usage: ") && r.err.ends_with(usage("").substr(7))) << r.err;
    else
        EXPECT_EQ(r.err, c.err.empty() ? usage(program()) : lines({c.err}));
    EXPECT_FALSE(exists("out.rec"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliArguments,
    testing::Values(usage_case{"none", {}, ""}, usage_case{"question_mark", {"?"}, ""},
                    usage_case{"slash_question_mark", {"/?"}, ""},
                    usage_case{"dash_question_mark_is_a_file", {"-?"}, "Unable to read -?"},
                    usage_case{"slash_question_mark_with_output_is_a_file", {"/?", "out.rec"}, "Unable to read /?"},
                    usage_case{"question_mark_with_output_is_a_file", {"?", "out.rec"}, "Unable to read ?"},
                    usage_case{"missing_input", {"missing.txt", "out.rec"}, "Unable to read missing.txt"},
                    usage_case{"empty_name", {"", "out.rec"}, "Unable to read "}),
    case_name);

TEST_F(Cli, UsageNamesProgramAsInvoked)
{
    if (foreign_build)
        GTEST_SKIP() << "the program name is given by the emulator";
    const run_result r = run_as({"any/name/for-linerec"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage("any/name/for-linerec"));
}

// Linux hands an empty list on as one empty name; either way there is none.
TEST_F(Cli, UsageWithoutProgramNameSaysLinerec)
{
    if (foreign_build)
        GTEST_SKIP() << "an empty argument list cannot be passed through the emulator";
    const run_result r = run_as({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage("linerec"));
}

TEST_F(Cli, ArgumentsAfterTheOutputAreIgnored)
{
    write("in.txt", "a b\n");
    const run_result r = run({"in.txt", "out.rec", "third", "fourth"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("out.rec"), record_bytes("a", "b"));
    EXPECT_FALSE(exists("third"));
}

TEST_F(Cli, UnwritableOutputIsReported)
{
    write("in.txt", "a b\n");
    const run_result r = run({"in.txt", "no_such_dir/out.rec"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to write no_such_dir/out.rec"}));
    EXPECT_EQ(r.out, "");
}

TEST_F(Cli, DirectoryAsInputIsReportedBeforeOutputIsCreated)
{
    fs::create_directory(at("folder"));
    const run_result r = run({"folder", "out.rec"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to read folder"}));
    EXPECT_FALSE(exists("out.rec"));
}

// --- conversion ------------------------------------------------------------

struct conversion_case {
    const char* name;
    std::string input;
    std::string records;
    std::string echo;  // standard output
    std::string err = "";
};

const std::string x81(81, 'x');

class CliConversion : public Cli, public testing::WithParamInterface<conversion_case> {};

TEST_P(CliConversion, WritesRecordsAndEchoLines)
{
    const conversion_case& c = GetParam();
    write("in.txt", c.input);
    const run_result r = run({"in.txt", "out.rec"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("out.rec"), c.records);
    EXPECT_EQ(r.out, c.echo);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read("in.txt"), c.input);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliConversion,
    testing::Values(
        conversion_case{"empty_input", "", "", ""},
        conversion_case{"words", "alpha beta  gamma\n  lead  text\tword \n",
                        record_bytes("alpha beta", "gamma") + record_bytes("  lead  text", "word"),
                        lines({"alpha beta -> gamma", "  lead  text -> word"})},
        conversion_case{"crlf_as_lf", "alpha beta  gamma\r\nx\ry z\r\n",
                        record_bytes("alpha beta", "gamma") + record_bytes("x\ry", "z"),
                        lines({"alpha beta -> gamma", "x\ry -> z"})},
        conversion_case{"last_line_without_lf", "a b\nc d", record_bytes("a", "b") + record_bytes("c", "d"),
                        lines({"a -> b", "c -> d"})},
        conversion_case{"single_word_and_blank_lines", "gamma\n\n \t \n",
                        record_bytes("", "gamma") + record_bytes("", "") + record_bytes("", ""), lines({" -> gamma", " -> ", " -> "})},
        conversion_case{"ctrl_z_mid_line", "a b\nc d\x1a" "e f\ng h\n", record_bytes("a", "b") + record_bytes("c", "d"),
                        lines({"a -> b", "c -> d"})},
        conversion_case{"line_of_100_bytes", std::string(60, 'a') + " " + std::string(39, 'b') + "\n",
                        record_bytes(std::string(30, 'a'), std::string(20, 'b')) + record_bytes("", std::string(19, 'b')),
                        lines({std::string(30, 'a') + " -> " + std::string(20, 'b'), " -> " + std::string(19, 'b')}),
                        lines({"Truncated fields in 1 of 2 records"})},
        conversion_case{"line_of_81_bytes", "lead " + std::string(76, 'w') + "\nnext word\n",
                        record_bytes("lead", std::string(50, 'w')) + record_bytes("", "") + record_bytes("next", "word"),
                        lines({"lead -> " + std::string(50, 'w'), " -> ", "next -> word"}),
                        lines({"Truncated fields in 1 of 3 records"})},
        conversion_case{"nul_in_line", "alpha beta\0gamma delta\n\0x y\n"s, record_bytes("alpha", "beta") + record_bytes("", ""),
                        lines({"alpha -> beta", " -> "})},
        conversion_case{"high_bytes", "caf\xE9 cr\xE8me\n", record_bytes("caf\xE9", "cr\xE8me"), lines({"caf\xE9 -> cr\xE8me"})},
        conversion_case{"fields_that_just_fit", std::string(30, 'L') + " " + std::string(50, 'W'),
                        record_bytes(std::string(30, 'L'), std::string(50, 'W')),
                        lines({std::string(30, 'L') + " -> " + std::string(50, 'W')})},
        conversion_case{"fields_cut_and_counted",
                        std::string(31, 'L') + " w\nlead " + std::string(51, 'W') + "\nfits fine\n",
                        record_bytes(std::string(30, 'L'), "w") + record_bytes("lead", std::string(50, 'W')) + record_bytes("fits", "fine"),
                        lines({std::string(30, 'L') + " -> w", "lead -> " + std::string(50, 'W'), "fits -> fine"}),
                        lines({"Truncated fields in 2 of 3 records"})}),
    case_name);

TEST_F(Cli, CrLfAndLfGiveTheSameRecords)
{
    write("lf.txt", "alpha beta gamma\n\nlast one\n");
    write("crlf.txt", "alpha beta gamma\r\n\r\nlast one\r\n");
    const run_result lf = run({"lf.txt", "lf.rec"});
    const run_result crlf = run({"crlf.txt", "crlf.rec"});
    EXPECT_EQ(lf.status, 0);
    EXPECT_EQ(crlf.status, 0);
    EXPECT_EQ(read("lf.rec"), read("crlf.rec"));
    EXPECT_EQ(read("lf.rec").size(), 3u * 82);
    EXPECT_EQ(lf.out, crlf.out);
}

TEST_F(Cli, StandardOutputOnlyPutsEachRecordBeforeItsEcho)
{
    write("in.txt", "alpha beta gamma\r\nsolo\n");
    const run_result r = run({"in.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, record_bytes("alpha beta", "gamma") + lines({"alpha beta -> gamma"}) + record_bytes("", "solo") + lines({" -> solo"}));
    EXPECT_EQ(r.err, "");
}

TEST_F(Cli, ExistingOutputIsTruncated)
{
    write("in.txt", "a b\n");
    write("out.rec", std::string(1000, 'z'));
    EXPECT_EQ(run({"in.txt", "out.rec"}).status, 0);
    EXPECT_EQ(read("out.rec"), record_bytes("a", "b"));
}

TEST_F(Cli, ManyRecordsPassThroughTheBuffersWhole)
{
    std::string input, records;
    for (int i = 0; i < 40000; ++i) {
        input += "entry " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
        records += record_bytes("entry", std::to_string(i));
    }
    write("in.txt", input);
    const run_result r = run({"in.txt", "out.rec"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("out.rec"), records);
    EXPECT_TRUE(r.out.ends_with(lines({"entry -> 39999"})));
}

// The same bytes on every platform: a fixture with CR LF, lone CRs, NULs,
// bytes over 0x7F, long lines, cut fields and a Ctrl-Z, and its known output.
TEST_F(Cli, FixtureGivesTheSameRecordsEverywhere)
{
    auto fixture = [](const std::string& name) {
        std::ifstream file(fs::path(LINEREC_FIXTURES) / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    write("mixed.txt", fixture("mixed.txt"));
    const run_result r = run({"mixed.txt", "mixed.rec"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("mixed.rec"), fixture("mixed.rec"));
    std::string echo;
    for (char c : fixture("mixed.echo"))
        echo += c == '\n' ? lines({""}) : std::string(1, c);
    EXPECT_EQ(r.out, echo);
    EXPECT_EQ(r.err, lines({"Truncated fields in 7 of 20 records"}));
}

// A file large enough to be converted on several threads: many lines, then
// the fixture, whose Ctrl-Z ends the input in a late block.
TEST_F(Cli, LargeFileGivesTheSameRecordsOnSeveralThreads)
{
    auto fixture = [](const std::string& name) {
        std::ifstream file(fs::path(LINEREC_FIXTURES) / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    std::string input, records, echo;
    for (int i = 0; input.size() < 6000000; ++i) {
        input += "entry number " + std::to_string(i) + (i % 7 ? "\n" : "\r\n");
        records += record_bytes("entry number", std::to_string(i));
        echo += lines({"entry number -> " + std::to_string(i)});
    }
    const std::size_t lines_before = records.size() / 82;
    write("big.txt", input + fixture("mixed.txt") + input);
    const run_result r = run({"big.txt", "big.rec"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read("big.rec") == records + fixture("mixed.rec")) << "records differ";
    for (char c : fixture("mixed.echo"))
        echo += c == '\n' ? lines({""}) : std::string(1, c);
    EXPECT_TRUE(r.out == echo) << "echo lines differ";
    EXPECT_EQ(r.err, lines({"Truncated fields in 7 of " + std::to_string(lines_before + 20) + " records"}));
}

// Blocks of bare line feeds and of CR LF pairs, a record for every byte or
// two, alone and two in a row, between blocks of entries: through the
// program's own settings, the same records and echo lines in order.
TEST_F(Cli, DenseAndNormalBlocksGiveTheirRecordsInOrder)
{
    const std::string empty_record = record_bytes("", ""), empty_echo = lines({" -> "});
    std::string input, records, echo;
    for (int chunk = 0; input.size() < (4 << 20) + (100 << 10); ++chunk) {
        const std::size_t end = input.size() + (64 << 10);
        if (chunk % 12 < 2 || chunk % 12 == 6) {
            const char* line_end = chunk % 12 == 1 ? "\r\n" : "\n";
            while (input.size() < end) {
                input += line_end;
                records += empty_record;
                echo += empty_echo;
            }
        } else {
            for (int i = 0; input.size() < end; ++i) {
                input += "entry " + std::to_string(i) + "\n";
                records += record_bytes("entry", std::to_string(i));
                echo += lines({"entry -> " + std::to_string(i)});
            }
        }
    }
    write("dense.txt", input);
    const run_result r = run({"dense.txt", "dense.rec"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read("dense.rec") == records) << "records differ";
    EXPECT_TRUE(r.out == echo) << "echo lines differ";
}

// --- faults ----------------------------------------------------------------

TEST_F(Cli, FullOutputDeviceGivesStatusMinus1)
{
    if (windows_build)
        GTEST_SKIP() << "no full device on Windows";
    write("in.txt", "a b\nc d\n");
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
    if (geteuid() != 0 || std::system(("mount -t tmpfs -o size=64k tmpfs '" + at("small").string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    std::string input;
    for (int i = 0; i < 5000; ++i)
        input += "entry " + std::to_string(i) + "\n";
    write("in.txt", input);
    ASSERT_EQ(run({"in.txt", "whole.rec"}).status, 0);
    const run_result r = run({"in.txt", "small/out.rec"});
    const std::string records = read("small/out.rec");
    std::system(("umount '" + at("small").string() + "'").c_str());
    EXPECT_EQ(r.status, failure_status);
    EXPECT_EQ(r.err, "");
    EXPECT_GT(records.size(), 0u);
    EXPECT_EQ(records.size() % 82, 0u);
    EXPECT_EQ(records, read("whole.rec").substr(0, records.size()));
    EXPECT_EQ(read("in.txt"), input);
}

TEST_F(Cli, FullStandardOutputFailsOnlyWhenItHoldsTheRecords)
{
    if (windows_build)
        GTEST_SKIP() << "no full device on Windows";
    write("in.txt", "a b\n");
    const run_result records_there = shell("\"$@\" in.txt >/dev/full; echo $? > status");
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
    const run_result r = run({"/proc/self/mem", "out.rec"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to read /proc/self/mem"}));
    EXPECT_TRUE(exists("out.rec"));
}

struct same_file_case {
    const char* name;
    void (*link)(const fs::path& target, const fs::path& link);
};

class CliSameFile : public Cli, public testing::WithParamInterface<same_file_case> {};

TEST_P(CliSameFile, OutputThatIsTheInputIsRefused)
{
    const std::string input = "alpha beta\r\ngamma delta\n";
    write("in.txt", input);
    if (GetParam().link)
        GetParam().link(at("in.txt"), at("other.txt"));
    const std::string output = GetParam().link ? "other.txt" : "in.txt";
    const run_result r = run({"in.txt", output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to write " + output}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read("in.txt"), input);
}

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
    fs::permissions(at("locked"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read
                                      | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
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
    fs::permissions(at("in.txt"), fs::perms::none);
    const run_result r = run_unprivileged({"in.txt", "out.rec"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to read in.txt"}));
    EXPECT_FALSE(exists("out.rec"));
    fs::permissions(at("in.txt"), fs::perms::owner_read);
    EXPECT_EQ(read("in.txt"), input);
}

TEST_F(Cli, NamedPipeAsInput)
{
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
    std::string input, records;
    for (int i = 0; i < 20000; ++i) {
        input += "piped line " + std::to_string(i) + "\r\n";
        records += record_bytes("piped line", std::to_string(i));
    }
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open(at("pipe").c_str(), O_WRONLY);
        for (std::size_t done = 0; fd >= 0 && done < input.size();) {
            const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
            if (n <= 0)
                _exit(1);
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    const run_result r = run({"pipe", "out.rec"});
    // A reader that never opened the pipe leaves the writer waiting.
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("out.rec"), records);
}

TEST_F(Cli, ReadErrorMidwayKeepsWhatWasConverted)
{
    if (foreign_build)
        GTEST_SKIP() << "the fault is injected into the C library of a native, dynamically linked build";
    // Several blocks' worth, failing inside the third; and a file large
    // enough to be read and converted on several threads.
    for (const auto& [size, fail_after] : {std::pair{1000000, 600000}, {6000000, 3500000}}) {
        std::string input;
        for (int i = 0; input.size() < static_cast<std::size_t>(size); ++i)
            input += "entry number " + std::to_string(i) + (i % 7 ? "\n" : "\r\n");
        write("in.txt", input);
        write("head.txt", input.substr(0, static_cast<std::size_t>(fail_after)));
        const run_result whole_head = run({"head.txt", "head.rec"});
        ASSERT_EQ(whole_head.status, 0);

        const run_result r = spawn(program(), {program(), "in.txt", "out.rec"},
                                   {.environment = {{"LD_PRELOAD", FAULT_SHIM_PATH},
                                                    {"LINEREC_FAIL_READ_AFTER", std::to_string(fail_after)},
                                                    {"ASAN_OPTIONS", "verify_asan_link_order=0"}}});
        EXPECT_EQ(r.status, 1) << size;
        EXPECT_EQ(r.err, lines({"Unable to read in.txt"})) << size;
        EXPECT_TRUE(read("out.rec") == read("head.rec")) << size;
        EXPECT_TRUE(r.out == whole_head.out) << size;
        EXPECT_TRUE(read("in.txt") == input) << size;
    }
}

struct odd_input_case {
    const char* name;
    std::string input;
    std::size_t records;
    std::string last_record;
    std::string last_echo;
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
    ASSERT_EQ(records.size(), c.records * 82);
    if (c.records > 0) {
        EXPECT_EQ(records.substr(records.size() - 82), c.last_record);
        EXPECT_TRUE(r.out.ends_with(lines({c.last_echo})));
    }
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.records);
    EXPECT_EQ(r.err, c.err.empty() ? "" : lines({c.err}));
    EXPECT_EQ(read("in.txt"), c.input);
}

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

// --- pipelines, shared streams, signals and slow input ---------------------

// Lines enough to pass through every block of the ring several times.
std::string many_lines(std::size_t bytes)
{
    std::string input;
    for (int i = 0; input.size() < bytes; ++i)
        input += "entry number " + std::to_string(i) + "\n";
    return input;
}

const std::string small_input = "alpha beta\ngamma delta\n";

struct shell_case {
    const char* name;
    std::string script;  // "$@" runs linerec; the script writes its status to the file status
    std::string status;
    std::string err;  // the script's standard error, line ends the platform's
    std::vector<std::pair<std::string, std::optional<std::string>>> files;  // what each holds; nothing: absent
    bool posix_only = false;
    std::string input = small_input;  // in.txt
};

class CliShell : public Cli, public testing::WithParamInterface<shell_case> {};

// The records of in.txt, as a plain run writes them.
const std::string small_records = record_bytes("alpha", "beta") + record_bytes("gamma", "delta");
const std::string kept = "kept\n";

TEST_P(CliShell, NothingLostNothingOverwritten)
{
    const shell_case& c = GetParam();
    if (c.posix_only && windows_build)
        GTEST_SKIP() << "a POSIX shell's descriptors have no counterpart under the emulator";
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
        // Standard output closed at start: records cannot reach it, echo
        // lines may be lost.
        shell_case{"records_on_closed_stdout", R"("$@" in.txt >&-; echo $? > status)", "255", "", {}},
        shell_case{"echo_on_closed_stdout_is_lost", R"("$@" in.txt out.rec >&-; echo $? > status)", "0", "",
                   {{"out.rec", small_records}}},
        shell_case{"records_on_closed_stdout_missing_input", R"("$@" missing.txt >&-; echo $? > status)", "1",
                   "Unable to read missing.txt\n", {}, true}),
    case_name);

// Records and echo lines share standard output, and its reader leaves: the
// run stops at once, without reading the rest. The input comes from a pipe
// whose writer would be left waiting if the run went on reading.
TEST_F(Cli, RecordReaderLeavesAndTheRunStops)
{
    if (windows_build)
        GTEST_SKIP() << "a named pipe cannot be opened under the emulator";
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
        EXPECT_EQ(records.size() % 82, 0u) << echo;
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
        ASSERT_EQ(records.size() % 82, 0u) << delay_ms << " ms";
        for (std::size_t at = 0; at < records.size(); at += 82)
            ASSERT_EQ(records.compare(at, 82, record), 0) << "record " << at / 82;
    }
}

// Every asynchronous signal whose default action ends the process.
INSTANTIATE_TEST_SUITE_P(Signals, CliStopSignal,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                         SIGIO, SIGXCPU, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMAX),
                         [](const auto& instance) { return "signal_" + std::to_string(instance.param); });

// A writer that sends two lines and then waits: their records are in the
// file before it goes on, and a SIGTERM then loses none of them.
TEST_F(Cli, SlowInputIsConvertedAsItArrives)
{
    if (windows_build)
        GTEST_SKIP() << "a named pipe cannot be opened under the emulator";
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    const pid_t converter = fork();
    if (converter == 0)
        become_linerec(dir, {"fifo", "out.rec"});
    const int fd = open(at("fifo").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "alpha beta\ngamma delta\nhalf a li", 32), 32);
    std::string records;
    for (int waited = 0; waited < 10000 && records.size() < 164; waited += 10) {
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

// No thread to be had: the converter writes every block itself, and asks
// for a thread once a stream, not once a block. The input is too small for
// the converting threads, which would ask once more.
TEST_F(Cli, ThreadThatCannotStartIsNotAskedForAgain)
{
    if (foreign_build)
        GTEST_SKIP() << "the fault is injected into the C library of a native, dynamically linked build";
    write("in.txt", many_lines(3 << 20));
    const run_result whole = run({"in.txt", "whole.rec"});
    ASSERT_EQ(whole.status, 0);
    const run_result r = spawn(program(), {program(), "in.txt", "out.rec"},
                               {.environment = {{"LD_PRELOAD", FAULT_SHIM_PATH},
                                                {"LINEREC_FAIL_THREADS", (dir / "attempts").string()},
                                                {"ASAN_OPTIONS", "verify_asan_link_order=0"}}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read("out.rec") == read("whole.rec"));
    EXPECT_TRUE(r.out == whole.out);
    // One for each stream; a sanitizer's runtime may ask for one of its own.
    EXPECT_LE(read("attempts").size(), 3u) << "asked for a thread again";
}

// --- an echo that never runs ahead, every run stoppable ----------------------

// Records that stop reaching the file: the echo shows none that is not
// there. It is a prefix of the whole echo, with no more lines than the file
// holds whole records.
struct failing_output_case {
    const char* name;
    std::string script;  // "$@" runs linerec; writes the status to the file status
    bool needs_root = false;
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
    for (int i = 0; i < 300000; ++i)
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
    EXPECT_EQ(records.size() % 82, 0u);
    EXPECT_TRUE(records == read("whole.rec").substr(0, records.size())) << "not a prefix of the whole record file";
    const std::string echo = read("echo.txt");
    EXPECT_TRUE(echo == whole.out.substr(0, echo.size())) << "not a prefix of the whole echo";
    EXPECT_TRUE(echo.empty() || echo.back() == '\n');
    EXPECT_LE(static_cast<std::size_t>(std::count(echo.begin(), echo.end(), '\n')), records.size() / 82);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliFailingOutput,
    testing::Values(failing_output_case{"full_device", R"("$@" in.txt /dev/full > echo.txt; echo $? > status)"},
                    failing_output_case{"file_size_limit", R"(ulimit -f 100; "$@" in.txt out.rec > echo.txt; echo $? > status)"},
                    failing_output_case{"full_file_system", R"("$@" in.txt small/out.rec > echo.txt; echo $? > status)", true}),
    case_name);

// Records into a pipe or a FIFO whose reader has stalled: a stop signal ends
// the run at once, by that signal.
struct stalled_case {
    const char* name;
    bool fifo;  // records into a FIFO; else into standard output, a pipe
    int sig;
};

class CliStalledReader : public Cli, public testing::WithParamInterface<stalled_case> {};

TEST_P(CliStalledReader, StopSignalEndsTheRunAtOnce)
{
    const stalled_case& c = GetParam();
    if (windows_build)
        GTEST_SKIP() << "POSIX signals and FIFOs";
    write("in.txt", many_lines(4 << 20));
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
        reset_signals();
        if (c.fifo)
            exec_linerec({(dir / "in.txt").string(), (dir / "fifo").string()});
        exec_linerec({(dir / "in.txt").string()});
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
                                         stalled_case{"pipe_sigint", false, SIGINT}),
                         case_name);

// A parent that blocks SIGTERM for its child: it stays blocked, and the run
// completes.
TEST_F(Cli, SignalBlockedAtStartStaysBlocked)
{
    if (windows_build)
        GTEST_SKIP() << "POSIX signals";
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    const std::string input = many_lines(3 << 20);
    const pid_t converter = fork();
    if (converter == 0) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        exec_linerec({(dir / "fifo").string(), (dir / "out.rec").string()});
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
    kill(converter, SIGTERM);
    const std::optional<int> status = wait_for(converter, 10000);
    kill(feeder, SIGKILL);
    waitpid(feeder, nullptr, 0);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "ended by the blocked signal";
    write("in.txt", input);
    ASSERT_EQ(run({"in.txt", "whole.rec"}).status, 0);
    EXPECT_EQ(read("out.rec"), read("whole.rec"));
}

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
            reset_signals();
            if (records_to_file)
                exec_linerec({(dir / "in.txt").string(), (dir / "out.rec").string()});
            exec_linerec({(dir / "in.txt").string()});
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
    if (windows_build)
        GTEST_SKIP() << "a named pipe cannot be opened under the emulator";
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
    for (int waited = 0; waited < 5000 && (records.size() < 82 * lines_count || echo_lines() < static_cast<std::ptrdiff_t>(lines_count));
         waited += 10) {
        usleep(10000);
        records = read("out.rec");
        echo = read("echo.txt");
    }
    close(fd);
    int status = 0;
    waitpid(converter, &status, 0);
    EXPECT_EQ(records.size(), 82 * lines_count) << "the records waited for more input";
    EXPECT_EQ(echo_lines(), static_cast<std::ptrdiff_t>(lines_count)) << "the echo waited for more input";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- one file under two names the system tells apart -----------------------

// Mounts, loop devices and device nodes need root; each case skips without.
class CliOneFileTwoDevices : public Cli {
protected:
    bool root_shell(const std::string& script) const
    {
        return geteuid() == 0 && std::system(("cd '" + dir.string() + "' && { " + script + "; } >/dev/null 2>&1").c_str()) == 0;
    }
};

// An overlay mount shows its lower layer's files with their inode numbers
// but under another device number.
TEST_F(CliOneFileTwoDevices, OverlayAndItsLowerLayerAreOneFile)
{
    if (windows_build)
        GTEST_SKIP() << "Linux mounts";
    fs::create_directories(at("lower"));
    for (const char* sub : {"upper", "work", "merged"})
        fs::create_directories(at(sub));
    std::string input = small_input;
    input.resize(4096, '\n');  // room for a loop device
    std::ofstream(at("lower/in.txt"), std::ios::binary) << input;
    if (!root_shell("mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged"))
        GTEST_SKIP() << "an overlay mount needs root and the kernel's overlay file system";
    const run_result r = run({"merged/in.txt", "lower/in.txt"});
    const run_result back = run({"lower/in.txt", "merged/in.txt"});
    // A loop device backed by the lower file, written from the merged name.
    std::string device;
    if (root_shell("losetup -f --show lower/in.txt > loop")) {
        device = read("loop");
        device.erase(device.find_last_not_of('\n') + 1);
    }
    const run_result onto_loop = device.empty() ? run_result{} : run({"merged/in.txt", device});
    if (!device.empty())
        root_shell("losetup -d " + device);
    root_shell("umount merged");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to write lower/in.txt"}));
    EXPECT_EQ(back.status, 1);
    EXPECT_EQ(back.err, lines({"Unable to write merged/in.txt"}));
    if (!device.empty()) {
        EXPECT_EQ(onto_loop.status, 1);
        EXPECT_EQ(onto_loop.err, lines({"Unable to write " + device}));
    }
    EXPECT_TRUE(read("lower/in.txt") == input) << "the input was overwritten";
}

// A loop device backed by the input, and two nodes of one block device.
TEST_F(CliOneFileTwoDevices, LoopDeviceAndDeviceNodes)
{
    if (windows_build)
        GTEST_SKIP() << "Linux block devices";
    std::string input = small_input;
    input.resize(4096, '\n');
    write("in.txt", input);
    if (!root_shell("losetup -f --show in.txt > loop"))
        GTEST_SKIP() << "a loop device needs root and a free loop device";
    std::string device = read("loop");
    device.erase(device.find_last_not_of('\n') + 1);
    const bool node = root_shell("mknod node b $(stat -c '0x%t 0x%T' " + device + ")");
    const run_result onto_input = run({"in.txt", device});
    const run_result from_device = run({device, "in.txt"});
    const run_result second_node = run({device, "node"});
    root_shell("losetup -d " + device);
    EXPECT_EQ(onto_input.status, 1);
    EXPECT_EQ(onto_input.err, lines({"Unable to write " + device}));
    EXPECT_EQ(from_device.status, 1);
    EXPECT_EQ(from_device.err, lines({"Unable to write in.txt"}));
    if (node) {
        EXPECT_EQ(second_node.status, 1);
        EXPECT_EQ(second_node.err, lines({"Unable to write node"}));
    }
    EXPECT_EQ(read("in.txt"), input);
}

// --- file names exactly as typed, in any script and of any length ----------

struct name_case {
    const char* name;
    std::string input_name, output_name;
    std::vector<std::string> look_alikes;  // files beside them that must stay as they are
};

class CliNames : public Cli, public testing::WithParamInterface<name_case> {};

std::string nested_path(std::size_t length)
{
    std::string path;
    while (path.size() + 60 < length)
        path += std::string(50, 'd') + std::to_string(path.size() / 100) + "/";
    return path + std::string(length - path.size() - 4, 'f') + ".rec";
}

TEST_P(CliNames, OpensExactlyTheNamedFiles)
{
    const name_case& c = GetParam();
    write(c.input_name, small_input);
    fs::create_directories(at(c.output_name).parent_path());
    for (const std::string& other : c.look_alikes)
        write(other, kept);
    const run_result r = run({c.input_name, c.output_name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read(c.output_name), small_records);
    EXPECT_EQ(r.out, lines({"alpha -> beta", "gamma -> delta"}));
    for (const std::string& other : c.look_alikes)
        EXPECT_EQ(read(other), kept) << other;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliNames,
    testing::Values(name_case{"output_with_circumflex", "in.txt", "\u0109.rec", {"c.rec"}},
                    name_case{"input_in_greek", "\u03a9mega.txt", "out.rec", {"Omega.txt"}},
                    name_case{"input_in_cjk", "\u65e5\u672c.txt", "jp.rec", {"??.txt"}},
                    name_case{"fullwidth_output", "in.txt", "\uff4e\uff41\uff4d\uff45\uff53" "2.txt", {"names2.txt"}},
                    name_case{"long_relative_output", "in.txt", nested_path(300), {}}),
    case_name);

// A long name of the input, given as the output, is still the input.
TEST_F(Cli, LongNameOfTheInputAsOutputIsRefused)
{
    write("in.txt", small_input);
    std::string name;
    while (name.size() < 260)
        name += "./";
    name += "in.txt";
    ASSERT_EQ(name.size(), 266u);
    const run_result r = run({"in.txt", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to write " + name}));
    EXPECT_EQ(read("in.txt"), small_input);
}


// --- Windows: console stops, drive letters, a closed standard output -------

// STATUS_CONTROL_C_EXIT, 0xC000013A, as wine hands it to a Linux parent: its
// low byte.
constexpr int control_c_exit_status = 0xC000013A & 0xFF;

// Starts linerec in the folder, standard input on the null device and
// standard output on out (the null device when -1).
pid_t start_linerec(const fs::path& dir, const std::vector<std::string>& args, int out = -1)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(out >= 0 ? out : null, 1) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        exec_linerec(args);
    }
    return pid;
}

// Waits until the condition holds; false after 60 seconds (wine may be slow to start).
template <typename Condition>
bool eventually(Condition condition)
{
    for (int waited = 0; waited < 60000; waited += 2) {
        if (condition())
            return true;
        usleep(2000);
    }
    return false;
}

struct console_stop_case {
    const char* name;
    bool records_to_file;  // else on standard output
    bool stalled_output;   // standard output a pipe that nobody reads
};

class CliConsoleStop : public Cli, public testing::WithParamInterface<console_stop_case> {};

// Ctrl-C, staged as wine stages it: a SIGINT sent to the process becomes a
// console Ctrl-C event. The run ends at once, as Windows' own handler ends
// it, and the record file holds whole records, an exact prefix.
TEST_P(CliConsoleStop, EndsLikeWindowsWithWholeRecords)
{
    const console_stop_case& c = GetParam();
    if (!windows_build)
        GTEST_SKIP() << "a console Ctrl-C is Windows'; the POSIX stop signals have tests of their own";
    const std::string record = record_bytes("alpha beta", "gamma");
    std::string input;
    for (int i = 0; i < 23; ++i)
        input += input.empty() ? "alpha beta gamma\n" : input;
    write("in.txt", input);  // 4 Mi lines: a run of about a second
    const std::vector<std::string> args = c.records_to_file ? std::vector<std::string>{"in.txt", "out.rec"}
                                                            : std::vector<std::string>{"in.txt"};
    for (int delay_ms : c.stalled_output ? std::vector<int>{300} : std::vector<int>{0, 20, 80}) {
        fs::remove(at("out.rec"));
        int stall[2] = {-1, -1};
        ASSERT_EQ(pipe2(stall, O_CLOEXEC), 0);
        const pid_t converter = start_linerec(dir, args, c.stalled_output ? stall[1] : -1);
        close(stall[1]);
        // Started when its output has begun; a stalled pipe is full soon after.
        const bool started = eventually([&] {
            int queued = 0;
            return (!c.records_to_file || (exists("out.rec") && fs::file_size(at("out.rec")) > 0))
                && (!c.stalled_output || (ioctl(stall[0], FIONREAD, &queued) == 0 && queued > 0));
        });
        usleep(static_cast<useconds_t>(delay_ms) * 1000);
        kill(converter, SIGINT);
        const std::optional<int> status = wait_for(converter, 5000);
        close(stall[0]);
        ASSERT_TRUE(started) << delay_ms << " ms";
        ASSERT_TRUE(status) << "still running 5 s after Ctrl-C, " << delay_ms << " ms";
        ASSERT_TRUE(WIFEXITED(*status)) << delay_ms << " ms";
        EXPECT_EQ(WEXITSTATUS(*status), control_c_exit_status) << delay_ms << " ms";
        if (!c.records_to_file)
            continue;
        const std::string records = read("out.rec");
        EXPECT_LT(records.size(), input.size() / 17 * 82) << "the run ended before the stop";
        ASSERT_EQ(records.size() % 82, 0u) << delay_ms << " ms";
        for (std::size_t at = 0; at < records.size(); at += 82)
            ASSERT_EQ(records.compare(at, 82, record), 0) << "record " << at / 82;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CliConsoleStop,
                         testing::Values(console_stop_case{"records_to_a_file", true, false},
                                         console_stop_case{"records_into_a_stalled_pipe", false, true},
                                         console_stop_case{"echo_into_a_stalled_pipe", true, true}),
                         case_name);

// Folders reached through drive letters of their own under wine, whose
// volume serial follows the letter a file was reached by; on Linux, the
// folders themselves.
class CliDriveLetters : public Cli {
protected:
    std::vector<fs::path> letters;

    void TearDown() override
    {
        for (const fs::path& letter : letters)
            fs::remove(letter);
        Cli::TearDown();
    }

    // The name of folder/name as linerec is to be given it.
    std::string through_letter(const std::string& folder, const std::string& name)
    {
        if (!windows_build)
            return folder + "/" + name;
        const char* prefix = std::getenv("WINEPREFIX");
        const fs::path devices = prefix ? fs::path(prefix) / "dosdevices" : fs::path(std::getenv("HOME")) / ".wine/dosdevices";
        for (char letter = 'y'; letter > 'd'; --letter) {
            const fs::path link = devices / (std::string(1, letter) + ":");
            std::error_code error;
            fs::create_directory_symlink(at(folder), link, error);
            if (!error) {
                letters.push_back(link);
                return std::string(1, static_cast<char>(letter - 'a' + 'A')) + ":\\" + name;
            }
        }
        ADD_FAILURE() << "no drive letter free in " << devices;
        return folder + "/" + name;
    }

    // Wine learns of drive letters as its server starts: the running one
    // is ended and a new one started, kept running as the suite's own is.
    void settle_letters() const
    {
        if (windows_build) {
            EXPECT_EQ(std::system("wineserver -k 2>/dev/null; timeout 60 wineserver -w"
                                  " && wineserver -p </dev/null >/dev/null 2>&1"),
                      0);
        }
    }
};

struct drive_case {
    const char* name;
    // "$@" runs linerec; @IN@ names one/in.txt through a drive letter, and
    // @LINEREC@ the program as Windows names it, for a Windows shell.
    std::string script;
    bool input_named;  // the message names the input, else two/link.txt
    bool windows_shell = false;
};

class CliOneFileTwoVolumes : public CliDriveLetters, public testing::WithParamInterface<drive_case> {};

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// one/in.txt through its own drive letter, and two/link.txt, a hard link to
// it, through another: one file, refused as one.
TEST_P(CliOneFileTwoVolumes, IsRefusedAsTheInput)
{
    const drive_case& c = GetParam();
    if (c.windows_shell && !windows_build)
        GTEST_SKIP() << "a Windows shell opens the redirected file itself";
    fs::create_directory(at("one"));
    fs::create_directory(at("two"));
    write("one/in.txt", small_input);
    fs::create_hard_link(at("one/in.txt"), at("two/link.txt"));
    const std::string input = through_letter("one", "in.txt");
    settle_letters();
    std::string script = c.script, windows_name = "Z:" + program();
    replace_all(windows_name, "/", "\\");
    replace_all(script, "@LINEREC@", windows_name);
    replace_all(script, "@IN@", input);
    const run_result r = shell(script);
    EXPECT_EQ(read("status"), "1\n");
    EXPECT_EQ(r.err, lines({"Unable to write " + (c.input_named ? input : "two/link.txt"s)}));
    const std::string now = read("one/in.txt");
    EXPECT_TRUE(now == small_input) << "the input now holds " << now.size() << " bytes";
    EXPECT_FALSE(exists("out.rec"));
}

// A run that read its own echo would grow the file without end: the size
// limit ends it.
INSTANTIATE_TEST_SUITE_P(
    Table, CliOneFileTwoVolumes,
    testing::Values(drive_case{"output_is_the_input", R"("$@" '@IN@' two/link.txt; echo $? > status)", false},
                    drive_case{"stdout_appends_to_the_input", R"("$@" '@IN@' out.rec >> two/link.txt; echo $? > status)", true},
                    drive_case{"stdout_appends_to_the_input_records_on_stdout",
                               R"("$@" '@IN@' >> two/link.txt; echo $? > status)", true},
                    drive_case{"stdout_opened_by_a_windows_shell_appends_to_the_input",
                               R"(ulimit -f 20000; timeout 60 "$1" cmd /c "@LINEREC@ @IN@ out.rec >> two\link.txt"; echo $? > status)",
                               true, true}),
    case_name);

// Two files on two file systems that give them the same identifier: their
// sizes and times tell them apart, and neither is refused as the other.
TEST_F(CliDriveLetters, OneIdentifierOnTwoVolumesIsNotOneFile)
{
    fs::create_directory(at("a"));
    fs::create_directory(at("b"));
    auto mount = [&](const char* folder) {
        return geteuid() == 0
            && std::system(("mount -t tmpfs -o size=1m tmpfs '" + at(folder).string() + "' 2>/dev/null").c_str()) == 0;
    };
    struct unmount_at_end {
        std::vector<fs::path> folders;
        ~unmount_at_end()
        {
            for (const fs::path& folder : folders)
                std::system(("umount '" + folder.string() + "'").c_str());
        }
    } mounted;
    for (const char* folder : {"a", "b"}) {
        if (!mount(folder))
            GTEST_SKIP() << "mounting a file system needs root";
        mounted.folders.push_back(at(folder));
    }
    write("a/in.txt", small_input);
    write("b/out.rec", kept);
    struct stat input{}, output{};
    ASSERT_EQ(stat(at("a/in.txt").c_str(), &input), 0);
    ASSERT_EQ(stat(at("b/out.rec").c_str(), &output), 0);
    if (input.st_ino != output.st_ino)
        GTEST_SKIP() << "the two file systems numbered their first files differently";
    const std::string input_name = through_letter("a", "in.txt"), output_name = through_letter("b", "out.rec");
    settle_letters();
    const run_result r = run({input_name, output_name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read("b/out.rec"), small_records);
}

} // namespace
