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
        EXPECT_LT(records.size(), input.size() / 17 * record_size) << "the run ended before the stop";
        ASSERT_EQ(records.size() % record_size, 0u) << delay_ms << " ms";
        for (std::size_t at = 0; at < records.size(); at += record_size)
            ASSERT_EQ(records.compare(at, record_size, record), 0) << "record " << at / record_size;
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

// A file system mounted on a folder of the test's, left there to its end.
struct mounted_here {
    fs::path folder;
    ~mounted_here() { std::system(("umount '" + folder.string() + "'").c_str()); }
};

// An output on a file system with no byte free: no record can be written,
// and the run fails with -1 and no message, as on Linux; the new output
// stays empty.
TEST_F(CliDriveLetters, OutputOnAFullFileSystem)
{
    fs::create_directory(at("full"));
    if (geteuid() != 0 || std::system(("mount -t tmpfs -o size=64k tmpfs '" + at("full").string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "mounting a file system needs root";
    const mounted_here full{at("full")};
    EXPECT_NE(std::system(("dd if=/dev/zero of='" + at("full/fill").string() + "' bs=4k 2>/dev/null").c_str()), 0);
    write("in.txt", small_input);
    const std::string output = through_letter("full", "z.rec");
    settle_letters();
    const run_result r = run({"in.txt", output});
    EXPECT_EQ(r.status, failure_status);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(exists("full/z.rec"));
    EXPECT_EQ(read("full/z.rec"), "");
}

// One file through an overlay's merged folder and its upper folder, each
// through a drive letter of its own: refused, with its time as it was.
TEST_F(CliDriveLetters, OverlayNamesOfOneFileKeepItsTime)
{
    for (const char* sub : {"lower", "upper", "work", "merged"})
        fs::create_directory(at(sub));
    write("lower/f.txt", small_input);
    if (geteuid() != 0
        || std::system(("cd '" + dir.string() + "' && mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work"
                        " merged 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "an overlay mount needs root and the kernel's overlay file system";
    const mounted_here merged{at("merged")};
    // Copied up by the change of its time.
    ASSERT_EQ(std::system(("touch -d 2020-01-01 '" + at("merged/f.txt").string() + "'").c_str()), 0);
    struct stat before, after;
    ASSERT_EQ(stat(at("upper/f.txt").c_str(), &before), 0);
    const std::string input = through_letter("merged", "f.txt"), output = through_letter("upper", "f.txt");
    settle_letters();
    const run_result r = run({input, output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to write " + output}));
    EXPECT_EQ(read("upper/f.txt"), small_input);
    ASSERT_EQ(stat(at("upper/f.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

struct growing_case {
    const char* name;
    int pause_us;      // between appended lines; 0: as fast as it can
    bool onto_stdout;  // standard output appends to the input, else the output is the input
};

class CliGrowingFileTwoVolumes : public CliDriveLetters, public testing::WithParamInterface<growing_case> {
protected:
    void TearDown() override
    {
        for (auto folder = mounted.rbegin(); folder != mounted.rend(); ++folder)
            std::system(("umount '" + folder->string() + "'").c_str());
        CliDriveLetters::TearDown();
    }

    std::vector<fs::path> mounted;
};

// One file through two volumes while another process appends to it: its
// size and time differ from one look to the next, and it is still refused,
// run after run, its first lines intact. On Linux an overlay and its lower
// layer on one tmpfs; under wine two drive letters.
TEST_P(CliGrowingFileTwoVolumes, IsRefusedAsTheInput)
{
    const growing_case& c = GetParam();
    std::string first_lines;
    for (int i = 0; i < 100; ++i)
        first_lines += "line " + std::to_string(i) + " of the list\n";
    // The other name as linerec is given it, and as this process opens it.
    std::string input_name, other_name, other_path;
    if (windows_build) {
        fs::create_directory(at("one"));
        fs::create_directory(at("two"));
        write("one/in.txt", first_lines);
        fs::create_hard_link(at("one/in.txt"), at("two/link.txt"));
        input_name = through_letter("one", "in.txt");
        other_name = through_letter("two", "link.txt");
        other_path = "two/link.txt";
        settle_letters();
    } else {
        fs::create_directory(at("fs"));
        if (geteuid() != 0 || std::system(("mount -t tmpfs -o size=512m tmpfs '" + at("fs").string() + "'").c_str()) != 0)
            GTEST_SKIP() << "mounting a file system needs root";
        mounted.push_back(at("fs"));
        for (const char* sub : {"fs/lower", "fs/upper", "fs/work", "fs/merged"})
            fs::create_directory(at(sub));
        write("fs/lower/in.txt", first_lines);
        if (std::system(("cd '" + dir.string() + "' && mount -t overlay overlay -o lowerdir=fs/lower,upperdir=fs/upper,"
                         "workdir=fs/work fs/merged 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "the kernel has no overlay file system";
        mounted.push_back(at("fs/merged"));
        input_name = "fs/merged/in.txt";
        other_name = other_path = "fs/lower/in.txt";
    }
    std::atomic<bool> appending{true};
    std::thread appender([&, path = at(other_path)] {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        while (fd >= 0 && appending) {
            (void)!::write(fd, "appended\n", 9);
            if (c.pause_us)
                usleep(static_cast<useconds_t>(c.pause_us));
        }
        close(fd);
    });
    struct stop_at_end {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~stop_at_end()
        {
            flag = false;
            thread.join();
        }
    } stop{appending, appender};
    // Many runs, for a race to show, but a second or two at most (wine
    // starts slowly: a few runs there).
    const auto start = std::chrono::steady_clock::now();
    for (int runs = 0; runs < 50 && (runs < 3 || std::chrono::steady_clock::now() - start < std::chrono::seconds(2)); ++runs) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            const int out = c.onto_stdout ? open(at(other_path).c_str(), O_WRONLY | O_APPEND) : null;
            const int err = open(at("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // A run that took its own records for input would fill the disk.
            const rlimit size_limit{64 << 20, 64 << 20};
            if (null < 0 || out < 0 || err < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0
                || chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &size_limit) != 0)
                _exit(127);
            reset_signals();
            exec_linerec(c.onto_stdout ? std::vector<std::string>{input_name, "out.rec"}
                                       : std::vector<std::string>{input_name, other_name});
        }
        const std::optional<int> status = wait_for(pid, 20000);
        std::ifstream now(at(other_path), std::ios::binary);
        std::string head(first_lines.size(), '\0');
        now.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<std::size_t>(now.gcount()));
        ASSERT_TRUE(head == first_lines) << "run " << runs << ": the input's first lines were overwritten";
        ASSERT_TRUE(status) << "run " << runs << " still running after 20 s";
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "run " << runs << ": status " << *status;
        ASSERT_EQ(read("err"), lines({"Unable to write " + (c.onto_stdout ? input_name : other_name)})) << "run " << runs;
        ASSERT_FALSE(exists("out.rec")) << "run " << runs;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CliGrowingFileTwoVolumes,
                         testing::Values(growing_case{"output_is_the_input_appended_every_200us", 200, false},
                                         growing_case{"output_is_the_input_appended_flat_out", 0, false},
                                         growing_case{"stdout_appends_to_the_input_appended_flat_out", 0, true}),
                         case_name);

// An input replaced by another file while linerec runs: what is read is
// still the file opened, never the one now under its name.
TEST_F(Cli, InputReplacedDuringTheRunIsReadAsOpened)
{
    const std::string input = many_lines(20 << 20);
    std::string other = input;
    std::replace(other.begin(), other.end(), 'e', 'o');
    write("in.txt", input);
    write("other.txt", other);
    ASSERT_EQ(run({"in.txt", "want.rec"}).status, 0);
    const pid_t pid = start_linerec(dir, {"in.txt", "out.rec"});
    // Replaced the moment the process has the input open.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const bool opened = eventually([&] {
        std::error_code error;
        for (const fs::directory_entry& fd : fs::directory_iterator(fds, error))
            if (fs::read_symlink(fd.path(), error) == at("in.txt"))
                return true;
        return false;
    });
    fs::rename(at("in.txt"), at("moved.txt"));
    fs::copy_file(at("other.txt"), at("in.txt"));
    const std::optional<int> status = wait_for(pid, 120000);
    ASSERT_TRUE(opened) << "the input never showed open";
    ASSERT_TRUE(status && WIFEXITED(*status)) << "the run did not end";
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(read("out.rec") == read("want.rec")) << "other records than the input's";
}

} // namespace
