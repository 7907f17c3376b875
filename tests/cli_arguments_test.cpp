// The command line: usage, arguments, and file names exactly as typed.
#include "cli.hpp"

namespace {

using namespace linerec_cli;
// Found by the tables' rows, which are declared here.
using linerec_cli::PrintTo;

// --- the command line -------------------------------------------------------

struct usage_case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // empty: the usage message
};

class CliArguments : public Cli, public testing::WithParamInterface<usage_case> {};

// Every row must end with status 1, its message on standard error and nothing on standard output.
// No out.rec may be left either, even where the row names it as the output.
TEST_P(CliArguments, AnswerWithMessageAndStatus1)
{
    const usage_case& c = GetParam();
    const run_result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // On Windows only the two ends of the message are compared, which leaves the program's name
    // between them free. substr(7) drops the "Usage: " that usage("") starts with, as the name
    // would stand right after it.
    if (c.err.empty() && windows_build)
        EXPECT_TRUE(r.err.starts_with("Usage: ") && r.err.ends_with(usage("").substr(7))) << r.err;
    else
        EXPECT_EQ(r.err, c.err.empty() ? usage(program()) : lines({c.err}));
    EXPECT_FALSE(exists("out.rec"));
}

// A question mark alone, bare or after a slash, asks for the usage. With a second argument, or
// after a dash, it is a file name like any other, and as the folder is empty the input cannot be
// read.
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

// run_as gives the program a name that differs from the path it is executed by, so the message
// shows which of the two the usage line takes.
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
    // spawn gets the path to execute separately from the list, so an empty list still finds the
    // program; execvp then receives the closing null alone.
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

// The folder in the output's name does not exist, so the output cannot be created. No echo line
// may have gone out by then.
TEST_F(Cli, UnwritableOutputIsReported)
{
    write("in.txt", "a b\n");
    const run_result r = run({"in.txt", "no_such_dir/out.rec"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to write no_such_dir/out.rec"}));
    EXPECT_EQ(r.out, "");
}

// Linux lets a folder be opened for reading and fails only the read itself, so a successful open
// does not prove the input readable.
TEST_F(Cli, DirectoryAsInputIsReportedBeforeOutputIsCreated)
{
    fs::create_directory(at("folder"));
    const run_result r = run({"folder", "out.rec"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to read folder"}));
    EXPECT_FALSE(exists("out.rec"));
}

// --- file names exactly as typed, in any script and of any length ----------

struct name_case {
    const char* name;
    std::string input_name, output_name;
    std::vector<std::string> look_alikes;  // files beside them that must stay as they are
};

class CliNames : public Cli, public testing::WithParamInterface<name_case> {};

// A relative path of exactly length characters, which must be at least 4 for the ending. It is
// long as a whole while each name in it stays short enough for a file system.
std::string nested_path(std::size_t length)
{
    std::string path;
    while (path.size() + 60 < length)
        path += std::string(50, 'd') + std::to_string(path.size() / 100) + "/";
    // For 300, five folders of 52 characters with their slashes make 260, and the last name takes
    // 40: 36 times f and the ending. The loop adds a folder only while more than 60 characters are
    // left, so the count of f cannot wrap below zero.
    return path + std::string(length - path.size() - 4, 'f') + ".rec";
}

TEST_P(CliNames, OpensExactlyTheNamedFiles)
{
    const name_case& c = GetParam();
    write(c.input_name, small_input);
    // The program is not expected to make folders. For a plain name the parent is the test's own
    // folder, which create_directories accepts as it stands.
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

// The look-alikes are the names that would be opened if a letter were replaced by its nearest
// plain one, or by a question mark.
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
    // 130 times "./" and the 6 characters of in.txt: longer than MAX_PATH, 260 on Windows, yet
    // still a path to the same file.
    ASSERT_EQ(name.size(), 266u);
    const run_result r = run({"in.txt", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to write " + name}));
    // The input must be whole after the refusal: opening it as the output with truncation would
    // have emptied it.
    EXPECT_EQ(read("in.txt"), small_input);
}

} // namespace
