// Runs the built linerec on small inputs and checks all it gives back: the
// record file's bytes, standard output, standard error and the exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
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

    std::string read(const std::string& name) const
    {
        std::ifstream file(at(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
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

// In a child: becomes linerec, in the folder, with standard input and
// output on the null device.
[[noreturn]] void become_linerec(const fs::path& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> words = runner();
    words.push_back(program());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || chdir(dir.c_str()) != 0)
        _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Status -1, as the system reports it.
constexpr int failure_status = 255;

// --- the command line -------------------------------------------------------

struct usage_case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // empty: the usage message
};

void PrintTo(const usage_case& c, std::ostream* os)
{
    *os << c.name;
}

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
    [](const auto& info) { return std::string(info.param.name); });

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

void PrintTo(const conversion_case& c, std::ostream* os)
{
    *os << c.name;
}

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
    [](const auto& info) { return std::string(info.param.name); });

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

// --- faults ----------------------------------------------------------------

TEST_F(Cli, FullOutputDeviceGivesStatusMinus1)
{
    if (windows_build)
        GTEST_SKIP() << "no full device on Windows";
    write("in.txt", "a b\nc d\n");
    const run_result r = run({"in.txt", "/dev/full"});
    EXPECT_EQ(r.status, failure_status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, lines({"a -> b", "c -> d"}));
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

void PrintTo(const same_file_case& c, std::ostream* os)
{
    *os << c.name;
}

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
                                                        [](const fs::path& t, const fs::path& l) {
                                                            fs::create_hard_link(t, l);
                                                        }},
                                         same_file_case{"symbolic_link",
                                                        [](const fs::path& t, const fs::path& l) {
                                                            fs::create_symlink(t, l);
                                                        }}),
                         [](const auto& info) { return std::string(info.param.name); });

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
    EXPECT_EQ(r.status, 0);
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

void PrintTo(const odd_input_case& c, std::ostream* os)
{
    *os << c.name;
}

class CliOddInput : public Cli, public testing::WithParamInterface<odd_input_case> {};

TEST_P(CliOddInput, ConvertsWhole)
{
    const odd_input_case& c = GetParam();
    write("in.txt", c.input);
    const run_result r = run({"in.txt", "out.rec"});
    EXPECT_EQ(r.status, 0);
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
    [](const auto& info) { return std::string(info.param.name); });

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

void PrintTo(const shell_case& c, std::ostream* os)
{
    *os << c.name;
}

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
                   {{"out.rec", std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.name); });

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

INSTANTIATE_TEST_SUITE_P(Signals, CliStopSignal, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return "signal_" + std::to_string(info.param); });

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

// --- file names exactly as typed, in any script and of any length ----------

struct name_case {
    const char* name;
    std::string input_name, output_name;
    std::vector<std::string> look_alikes;  // files beside them that must stay as they are
};

void PrintTo(const name_case& c, std::ostream* os)
{
    *os << c.name;
}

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
    [](const auto& info) { return std::string(info.param.name); });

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

} // namespace
