// One file under two names the system tells apart.
#include "cli.hpp"

#include <sys/mman.h>

namespace {

using namespace linerec_cli;
// Found by the tables' rows, which are declared here.
using linerec_cli::PrintTo;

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

// --- views of one file that report other identifiers -----------------------

// Staged as root in the test's folder from list.txt; each row's input and
// output are then two names of one file that no identifier ties together,
// or two files that merely look alike.
struct view_case {
    const char* name;
    const char* stage;
    const char* input;
    const char* output;
    bool one_file;
    const char* appended = nullptr;  // a name of the input another program adds lines to throughout
    // The name whose bytes and time must hold, when the input is a loop
    // device ("@1@", "@2@": the loop devices the stage made, in turn).
    const char* kept_as = nullptr;
    bool unprivileged = false;  // run as nobody, who owns the lower file
};

class CliViewsOfOneFile : public CliOneFileTwoDevices, public testing::WithParamInterface<view_case> {
protected:
    void TearDown() override
    {
        // Only the loop devices this test made, the last made first.
        std::vector<std::string> loops = made_loops();
        for (auto loop = loops.rbegin(); loop != loops.rend(); ++loop)
            root_shell("losetup -d " + *loop);
        // A device that another process (udev) still has open lets go of
        // its file only once that process closes it.
        if (!loops.empty())
            root_shell("for m in mnt merged lower; do for i in $(seq 100); do ! mountpoint -q $m || umount $m && break;"
                       " sleep 0.05; done; done");
        root_shell("umount mnt; umount merged; umount lower; umount a; umount b");
        CliOneFileTwoDevices::TearDown();
    }

    std::vector<std::string> made_loops() const
    {
        std::vector<std::string> loops;
        std::istringstream list(read("loops"));
        for (std::string loop; std::getline(list, loop);)
            loops.push_back(loop);
        return loops;
    }

    // A name with "@N@" in place of the Nth loop device made.
    std::string named(const char* name) const
    {
        std::string text = name;
        const std::vector<std::string> loops = made_loops();
        for (std::size_t n = 0; n < loops.size() && n < 9; ++n)
            if (const std::size_t at = text.find({'@', static_cast<char>('1' + n), '@'}); at != std::string::npos)
                text.replace(at, 3, loops[n]);
        return text;
    }
};

// Through which names linerec reads and writes, a file's bytes, size and
// time are as they were when it refuses; two files convert.
TEST_P(CliViewsOfOneFile, AreRefusedByWhatTheyHold)
{
    const view_case& c = GetParam();
    if (windows_build)
        GTEST_SKIP() << "Linux mounts";
    std::string input = many_lines(64 << 10);
    input.resize((input.size() + 4095) / 4096 * 4096, '\n');  // a loop device shows all of it
    write("list.txt", input);
    if (!root_shell(c.stage))
        GTEST_SKIP() << "needs root, free loop devices and the kernel's overlay and tmpfs file systems, with their options here";
    const std::string in_name = named(c.input), out_name = named(c.output), kept_name = named(c.kept_as ? c.kept_as : c.input);
    struct stat before;
    ASSERT_EQ(stat(at(kept_name).c_str(), &before), 0);
    const std::string held = read(kept_name);
    // Lines added one by one, each with a write of its own, until the run is over.
    std::atomic<bool> over{false};
    std::thread appender;
    if (c.appended)
        appender = std::thread([&] {
            const int fd = open(at(c.appended).c_str(), O_WRONLY | O_APPEND);
            while (fd >= 0 && !over) {
                if (::write(fd, "more\n", 5) != 5)
                    break;
                usleep(200);
            }
            if (fd >= 0)
                close(fd);
        });
    const run_result r = c.unprivileged ? run_unprivileged({in_name, out_name}) : run({in_name, out_name});
    over = true;
    if (appender.joinable())
        appender.join();
    const std::string now = read(kept_name);
    struct stat after;
    ASSERT_EQ(stat(at(kept_name).c_str(), &after), 0);
    if (c.one_file) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, lines({"Unable to write " + out_name}));
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(run({in_name, "want.rec"}).status, 0);
        EXPECT_TRUE(read(out_name) == read("want.rec"));
    }
    if (c.appended) {
        // Whole lines added, none lost or cut, and nothing else.
        std::string grown = input;
        while (grown.size() < now.size())
            grown += "more\n";
        EXPECT_TRUE(now == grown) << "the input now holds " << now.size() << " bytes";
    } else {
        EXPECT_TRUE(now == held) << "the file now holds " << now.size() << " bytes";
    }
    // A converted output is cut, and an empty one may be the input's view.
    if (c.one_file && !c.appended) {
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

#define OVERLAY "mkdir lower upper work merged && "
#define MOUNT "mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work"
// A loop device over the name, listed in the test's folder; "@1@" in a
// name given before it stands for the first such device.
#define LOOP(name) " && losetup -f --show \"$(echo " name " | sed \"s|@1@|$(head -n1 loops)|\")\" >> loops"
// A file copied up by a change through the overlay, and a loop device over
// its upper or its merged name, the other name on the other side.
#define COPIED_UP(lower_mount, options) OVERLAY "true" lower_mount " && cp list.txt lower/f.txt && " MOUNT options " merged && touch merged/f.txt"
// A lower layer on a file system of its own, shown with xino: the merged
// name's inode number is not the lower file's.
#define XINO_OVERLAY OVERLAY "mount -t tmpfs tmpfs lower && cp list.txt lower/f.txt && " MOUNT ",xino=on merged"
// A partition of a loop device over list.txt, "@1@p1", once its node is there.
#define PARTITION "losetup -P -f --show list.txt >> loops && addpart $(head -n1 loops) 1 8 100 && " \
    "for i in $(seq 100); do [ -b $(head -n1 loops)p1 ] && break; sleep 0.02; done"
// A loop device over list.txt, and "@2@" over a node of it, the node gone.
#define GONE_NODE "true" LOOP("list.txt") " && mknod n b $(stat -c '%Hr %Lr' $(head -n1 loops))" LOOP("n") " && rm n"
// An image, fs.img, mounted on mnt through "@1@", holding mnt/inner.txt.
#define IMAGE "truncate -s 8M fs.img && mkfs.ext4 -q fs.img" LOOP("fs.img") " && mkdir mnt && mount $(head -n1 loops) mnt" \
    " && cp list.txt mnt/inner.txt"
// Two volumes, a and b, b's inode numbers past a's.
#define TWO_VOLUMES "mkdir a b && mount -t tmpfs tmpfs a && mount -t tmpfs tmpfs b && touch b/first"
#define LOOP_ROWS(variant, lower_mount, options) \
    view_case{"loop_over_the_upper_name_written_from_the_merged_name_" #variant, \
              COPIED_UP(lower_mount, options) LOOP("upper/f.txt"), "merged/f.txt", "@1@", true, nullptr, "upper/f.txt"}, \
    view_case{"merged_name_written_from_a_loop_over_the_upper_name_" #variant, \
              COPIED_UP(lower_mount, options) LOOP("upper/f.txt"), "@1@", "merged/f.txt", true, nullptr, "upper/f.txt"}, \
    view_case{"loop_over_the_merged_name_written_from_the_upper_name_" #variant, \
              COPIED_UP(lower_mount, options) LOOP("merged/f.txt"), "upper/f.txt", "@1@", true}, \
    view_case{"upper_name_written_from_a_loop_over_the_merged_name_" #variant, \
              COPIED_UP(lower_mount, options) LOOP("merged/f.txt"), "@1@", "upper/f.txt", true, nullptr, "upper/f.txt"},

INSTANTIATE_TEST_SUITE_P(
    Table, CliViewsOfOneFile,
    testing::Values(
        // Copied up by a change through the overlay: the merged name shows
        // the lower file's inode number, the upper name its own.
        view_case{"upper_name_of_a_copied_up_file", COPIED_UP("", ""),
                  "merged/f.txt", "upper/f.txt", true},
        view_case{"merged_name_of_a_copied_up_file", COPIED_UP("", ""),
                  "upper/f.txt", "merged/f.txt", true},
        view_case{"upper_name_of_a_copied_up_file_being_written",
                  COPIED_UP("", ""), "merged/f.txt", "upper/f.txt",
                  true, "upper/f.txt"},
        // A lower layer on another file system: the overlay adds high bits
        // to the inode number.
        view_case{"lower_layer_elsewhere_with_xino",
                  XINO_OVERLAY,
                  "merged/f.txt", "lower/f.txt", true},
        view_case{"lower_layer_elsewhere_with_xino_being_written",
                  XINO_OVERLAY,
                  "merged/f.txt", "lower/f.txt", true, "lower/f.txt"},
        // Opened for writing, the merged name is copied up: a file of its
        // own, but a byte-for-byte copy on another volume, refused as one.
        view_case{"merged_name_copied_up_by_the_output_with_xino",
                  XINO_OVERLAY,
                  "lower/f.txt", "merged/f.txt", true},
        // A time set through the overlay copies up only the metadata: the
        // merged name shows the upper file's time and the lower file's
        // bytes (touch -h sets it without opening the file, which would
        // copy up its bytes too).
        view_case{"lower_layer_under_a_time_set_with_metacopy",
                  OVERLAY "cp list.txt lower/f.txt && " MOUNT ",metacopy=on merged && touch -h -d 2001-01-01 merged/f.txt",
                  "merged/f.txt", "lower/f.txt", true},
        view_case{"merged_name_copied_up_by_the_output_with_metacopy",
                  OVERLAY "cp list.txt lower/f.txt && " MOUNT ",metacopy=on merged && touch -h -d 2001-01-01 merged/f.txt",
                  "lower/f.txt", "merged/f.txt", true},
        // An output that its user may write but not read: the lower file,
        // made readable through the overlay by a change of its metadata only.
        view_case{"lower_layer_that_cannot_be_read_back_with_metacopy",
                  OVERLAY "cp list.txt lower/f.txt && chown 65534:65534 lower/f.txt && chmod 0200 lower/f.txt && " MOUNT
                          ",metacopy=on merged && chmod 0644 merged/f.txt && touch -h -d 2001-01-01 merged/f.txt",
                  "merged/f.txt", "lower/f.txt", true, nullptr, nullptr, true},
        // A loop device over one name of an overlay's file, the file
        // through another name: the device's backing file is another
        // volume and inode than the name's, and only the bytes tell.
        LOOP_ROWS(default, "", "")
        LOOP_ROWS(xino, " && mount -t tmpfs tmpfs lower", ",xino=on")
        LOOP_ROWS(metacopy, "", ",metacopy=on")
        view_case{"loop_over_the_lower_file_written_from_the_merged_name_with_xino",
                  XINO_OVERLAY LOOP("lower/f.txt"),
                  "merged/f.txt", "@1@", true, nullptr, "lower/f.txt"},
        view_case{"loop_over_the_lower_file_written_from_the_merged_name_with_metacopy",
                  OVERLAY "cp list.txt lower/f.txt && " MOUNT ",metacopy=on merged && touch -h -d 2001-01-01 merged/f.txt"
                          LOOP("lower/f.txt"),
                  "merged/f.txt", "@1@", true, nullptr, "lower/f.txt"},
        // A loop chain whose file has lost the name the device was made
        // with: each level is followed by what the kernel says backs it.
        view_case{"loop_chain_over_a_file_whose_name_is_gone",
                  "ln list.txt keep.txt" LOOP("list.txt") LOOP("@1@") " && rm list.txt && cp keep.txt list.txt", "keep.txt",
                  "@2@", true},
        view_case{"file_whose_name_is_gone_under_a_loop_chain",
                  "ln list.txt keep.txt" LOOP("list.txt") LOOP("@1@") " && rm list.txt && cp keep.txt list.txt", "@2@",
                  "keep.txt", true, nullptr, "keep.txt"},
        // A name that merely ends as a gone file's is shown: it is still a
        // name of the file.
        view_case{"loop_chain_over_a_file_named_as_if_gone",
                  "cp list.txt 'f.txt (deleted)' && cp list.txt f.txt" LOOP("'f.txt (deleted)'") LOOP("@1@"), "@2@", "f.txt",
                  false},
        // A partition of a loop device over the input: the partition's
        // disk, and the file behind it.
        view_case{"partition_of_a_loop_over_the_input",
                  PARTITION, "list.txt", "@1@p1", true},
        view_case{"input_written_from_a_partition_of_a_loop_over_it",
                  PARTITION, "@1@p1", "list.txt", true},
        // A loop device over a node of another loop device, the node gone:
        // the kernel still tells the device it named.
        view_case{"loop_over_a_gone_node_of_a_loop_over_the_input",
                  GONE_NODE, "list.txt", "@2@", true},
        view_case{"input_written_from_a_loop_over_a_gone_node_of_a_loop_over_it",
                  GONE_NODE, "@2@", "list.txt", true},
        // An image whose file system, mounted through a loop device, holds
        // the other name; and a loop device over a file in it.
        view_case{"image_holding_the_input",
                  IMAGE,
                  "mnt/inner.txt", "fs.img", true, nullptr, "fs.img"},
        view_case{"input_inside_the_output_image",
                  IMAGE,
                  "fs.img", "mnt/inner.txt", true, nullptr, "mnt/inner.txt"},
        view_case{"image_written_from_a_loop_over_a_file_inside_it",
                  IMAGE LOOP("mnt/inner.txt"),
                  "@2@", "fs.img", true, nullptr, "fs.img"},
        view_case{"loop_over_a_file_inside_the_input_image",
                  IMAGE LOOP("mnt/inner.txt"),
                  "fs.img", "@2@", true, nullptr, "mnt/inner.txt"},
        // Two nodes of one block device that nothing backs: its number ties
        // them. A device of no size, which no write can reach.
        view_case{"second_node_of_a_block_device",
                  "[ -b /dev/zram0 ] && [ \"$(cat /sys/block/zram0/size)\" = 0 ] && "
                  "mknod node b $(stat -c '%Hr %Lr' /dev/zram0)",
                  "/dev/zram0", "node", true, nullptr, "node"},
        // Where no identifier ties two names, their bytes decide: two files
        // alike on two volumes, under other inode numbers, count as one...
        view_case{"copy_on_another_volume",
                  TWO_VOLUMES " && cp list.txt a/f.txt && "
                  "cp list.txt b/f.txt && touch -r a/f.txt b/f.txt",
                  "a/f.txt", "b/f.txt", true},
        // ...but never on one volume, where the identifiers tell them apart,
        view_case{"copy_in_the_same_folder", "cp list.txt copy.txt", "list.txt", "copy.txt", false},
        // ...nor when the output is empty: it holds nothing to lose.
        view_case{"two_empty_files_on_two_volumes",
                  TWO_VOLUMES " a/f.txt b/f.txt", "a/f.txt",
                  "b/f.txt", false},
        view_case{"empty_output_on_another_volume",
                  TWO_VOLUMES " && cp list.txt a/f.txt && touch b/f.txt",
                  "a/f.txt", "b/f.txt", false},
        view_case{"empty_lower_file_written_from_the_merged_name_with_xino",
                  OVERLAY "mount -t tmpfs tmpfs lower && touch lower/f.txt && " MOUNT ",xino=on merged", "merged/f.txt",
                  "lower/f.txt", false}),
    case_name);

#undef LOOP_ROWS
#undef TWO_VOLUMES
#undef IMAGE
#undef GONE_NODE
#undef PARTITION
#undef LOOP

// --- the moment in which the check compares two names -----------------------

// Widened by the fault shim, which pauses linerec there: meanwhile another
// program rewrites, cuts or adds to the file through one of its names, or
// another process sends a signal. Nothing is written before the run is
// decided, so the file stays as that program left it.
enum class other_act { rewrite, cut_to_empty, cut_in_half, append };

struct decision_moment_case {
    const char* name;
    const char* stage;  // as root, from list.txt
    const char* input;
    const char* output;
    const char* written;  // the name the other program writes through
    other_act act;
    int signal = 0;  // sent instead of the write
};

class CliDecisionMoment : public CliOneFileTwoDevices, public testing::WithParamInterface<decision_moment_case> {
protected:
    void TearDown() override
    {
        root_shell("umount merged; umount lower");
        CliOneFileTwoDevices::TearDown();
    }
};

TEST_P(CliDecisionMoment, LeavesTheFileAsOthersLeftIt)
{
    const decision_moment_case& c = GetParam();
    if (windows_build || foreign_build)
        GTEST_SKIP() << "the fault shim is preloaded into native builds only";
    write("list.txt", many_lines(16 << 10));
    if (!root_shell(c.stage))
        GTEST_SKIP() << "needs root and the kernel's overlay and tmpfs file systems, with their options here";
    const std::string held = read(c.written);
    struct stat before;
    ASSERT_EQ(stat(at(c.written).c_str(), &before), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("LD_PRELOAD", FAULT_SHIM_PATH, 1);
        // A sanitizer's own handler would take the SIGBUS sent.
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0:handle_sigbus=0", 1);
        setenv("TSAN_OPTIONS", "halt_on_error=1:handle_sigbus=0", 1);
        setenv("LINEREC_DECISION_PAUSE", "200000", 1);
        setenv("LINEREC_PAUSE_MARK", at("mark").c_str(), 1);
        const int err = open(at("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || dup2(err, 2) < 0)
            _exit(127);
        become_linerec(dir, {c.input, c.output});
    }
    bool paused = false;
    for (int waited = 0; !paused && waited < 10000; ++waited) {
        paused = exists("mark");
        usleep(1000);
    }
    // What the other program leaves, bytes and time.
    std::string left = held;
    struct stat written {};
    if (paused && c.signal != 0)
        kill(pid, c.signal);
    if (paused && c.signal == 0) {
        const int fd = open(at(c.written).c_str(), O_WRONLY | (c.act == other_act::append ? O_APPEND : 0));
        if (c.act == other_act::rewrite) {
            std::replace(left.begin(), left.end(), 'e', 'o');
            EXPECT_EQ(pwrite(fd, left.data(), left.size(), 0), static_cast<ssize_t>(left.size()));
        } else if (c.act == other_act::append) {
            left += "more\n";
            EXPECT_EQ(::write(fd, "more\n", 5), 5);
        } else {
            left.resize(c.act == other_act::cut_to_empty ? 0 : left.size() / 2);
            EXPECT_EQ(ftruncate(fd, static_cast<off_t>(left.size())), 0);
        }
        EXPECT_EQ(fstat(fd, &written), 0);
        close(fd);
    }
    const std::optional<int> status = wait_for(pid, 20000);
    ASSERT_TRUE(paused) << "linerec never paused in its check";
    ASSERT_TRUE(status) << "linerec did not end";
    struct stat after;
    ASSERT_EQ(stat(at(c.written).c_str(), &after), 0);
    EXPECT_TRUE(read(c.written) == left) << "the file now holds " << read(c.written).size() << " bytes";
    const struct stat& expected = c.signal != 0 ? before : written;
    EXPECT_EQ(after.st_mtim.tv_sec, expected.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, expected.st_mtim.tv_nsec);
    if (c.signal != 0) {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << "status " << *status;
    } else {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
        EXPECT_EQ(read("err"), lines({"Unable to write "s + c.output}));
    }
}

// Sent by kill: no fault of linerec's, or a stop.
#define SIGNAL_ROW(signal) \
    decision_moment_case{#signal, XINO_OVERLAY, "merged/f.txt", "lower/f.txt", "lower/f.txt", other_act::rewrite, signal}
#define ACT_ROWS(view, stage, input, output, written) \
    decision_moment_case{view "_rewritten", stage, input, output, written, other_act::rewrite}, \
    decision_moment_case{view "_cut_to_empty", stage, input, output, written, other_act::cut_to_empty}, \
    decision_moment_case{view "_cut_in_half", stage, input, output, written, other_act::cut_in_half}, \
    decision_moment_case{view "_appended_to", stage, input, output, written, other_act::append}

INSTANTIATE_TEST_SUITE_P(
    Table, CliDecisionMoment,
    testing::Values(ACT_ROWS("lower_file_under_xino", XINO_OVERLAY, "merged/f.txt", "lower/f.txt", "lower/f.txt"),
                    ACT_ROWS("upper_name", COPIED_UP("", ""), "merged/f.txt", "upper/f.txt", "upper/f.txt"),
                    ACT_ROWS("merged_name", COPIED_UP("", ""), "upper/f.txt", "merged/f.txt", "upper/f.txt"),
                    SIGNAL_ROW(SIGKILL), SIGNAL_ROW(SIGBUS), SIGNAL_ROW(SIGTERM)),
    case_name);

#undef SIGNAL_ROW
#undef ACT_ROWS
#undef XINO_OVERLAY
#undef COPIED_UP
#undef MOUNT
#undef OVERLAY

// An output whose file cannot be cut (a memory file sealed against
// shrinking, named through the descriptor linerec inherits): refused, its
// bytes as they were.
TEST_F(Cli, OutputThatCannotBeEmptiedIsRefused)
{
    if (windows_build || foreign_build)
        GTEST_SKIP() << "a sealed memory file is Linux's, reached through this process's descriptors";
    write("in.txt", small_input);
    const int fd = memfd_create("sealed", MFD_ALLOW_SEALING);  // inherited: no close-on-exec
    ASSERT_GE(fd, 0);
    const std::string old(300, 'x');
    ASSERT_EQ(::write(fd, old.data(), old.size()), 300);
    ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    const run_result r = run({"in.txt", name});
    std::string now(400, '\0');
    const ssize_t got = pread(fd, now.data(), now.size(), 0);
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines({"Unable to write " + name}));
    ASSERT_GE(got, 0);
    now.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(now, old);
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

// A loop device whose backing file is another loop device, backed by the
// input: the chain is followed to the input, whichever end is named.
TEST_F(CliOneFileTwoDevices, LoopDeviceChain)
{
    if (windows_build)
        GTEST_SKIP() << "Linux block devices";
    std::string input = small_input;
    input.resize(4096, '\n');
    write("in.txt", input);
    if (!root_shell("losetup -f --show in.txt > loop0 && losetup -f --show $(cat loop0) > loop1"))
        GTEST_SKIP() << "a chain of loop devices needs root and two free loop devices";
    std::string lower = read("loop0"), upper = read("loop1");
    lower.erase(lower.find_last_not_of('\n') + 1);
    upper.erase(upper.find_last_not_of('\n') + 1);
    const run_result onto_chain = run({"in.txt", upper});
    const run_result from_chain = run({upper, "in.txt"});
    const run_result onto_upper = run({lower, upper});
    const run_result onto_lower = run({upper, lower});
    root_shell("losetup -d " + upper + "; losetup -d " + lower);
    EXPECT_EQ(onto_chain.status, 1);
    EXPECT_EQ(onto_chain.err, lines({"Unable to write " + upper}));
    EXPECT_EQ(from_chain.status, 1);
    EXPECT_EQ(from_chain.err, lines({"Unable to write in.txt"}));
    EXPECT_EQ(onto_upper.status, 1);
    EXPECT_EQ(onto_upper.err, lines({"Unable to write " + upper}));
    EXPECT_EQ(onto_lower.status, 1);
    EXPECT_EQ(onto_lower.err, lines({"Unable to write " + lower}));
    EXPECT_TRUE(read("in.txt") == input) << "the input was overwritten";
}

} // namespace
