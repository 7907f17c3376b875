// Windows: console stops, drive letters, a closed standard output.
#include "cli.hpp"

namespace {

using namespace linerec_cli;
// Found by the tables' rows, which are declared here.
using linerec_cli::PrintTo;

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
