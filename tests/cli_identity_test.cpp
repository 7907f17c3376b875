// One file under two names the system tells apart.
#include "cli.hpp"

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
};

class CliViewsOfOneFile : public CliOneFileTwoDevices, public testing::WithParamInterface<view_case> {
protected:
    void TearDown() override
    {
        root_shell("umount merged; umount lower; umount a; umount b");
        CliOneFileTwoDevices::TearDown();
    }
};

// Through which names linerec reads and writes, a file's bytes, size and
// time are as they were when it refuses; two files convert.
TEST_P(CliViewsOfOneFile, AreRefusedByWhatTheyHold)
{
    const view_case& c = GetParam();
    if (windows_build)
        GTEST_SKIP() << "Linux mounts";
    const std::string input = many_lines(64 << 10);
    write("list.txt", input);
    if (!root_shell(c.stage))
        GTEST_SKIP() << "needs root and the kernel's overlay and tmpfs file systems, with their options here";
    struct stat before;
    ASSERT_EQ(stat(at(c.input).c_str(), &before), 0);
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
    const run_result r = run({c.input, c.output});
    over = true;
    if (appender.joinable())
        appender.join();
    const std::string now = read(c.input);
    struct stat after;
    ASSERT_EQ(stat(at(c.input).c_str(), &after), 0);
    if (c.one_file) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, lines({"Unable to write "s + c.output}));
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(run({"list.txt", "list.rec"}).status, 0);
        EXPECT_TRUE(read(c.output) == read("list.rec"));
    }
    if (c.appended) {
        // Whole lines added, none lost or cut, and nothing else.
        std::string grown = input;
        while (grown.size() < now.size())
            grown += "more\n";
        EXPECT_TRUE(now == grown) << "the input now holds " << now.size() << " bytes";
    } else {
        EXPECT_TRUE(now == input) << "the input now holds " << now.size() << " bytes";
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

#define OVERLAY "mkdir lower upper work merged && "
#define MOUNT "mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work"

INSTANTIATE_TEST_SUITE_P(
    Table, CliViewsOfOneFile,
    testing::Values(
        // Copied up by a change through the overlay: the merged name shows
        // the lower file's inode number, the upper name its own.
        view_case{"upper_name_of_a_copied_up_file", OVERLAY "cp list.txt lower/f.txt && " MOUNT " merged && touch merged/f.txt",
                  "merged/f.txt", "upper/f.txt", true},
        view_case{"merged_name_of_a_copied_up_file", OVERLAY "cp list.txt lower/f.txt && " MOUNT " merged && touch merged/f.txt",
                  "upper/f.txt", "merged/f.txt", true},
        view_case{"upper_name_of_a_copied_up_file_being_written",
                  OVERLAY "cp list.txt lower/f.txt && " MOUNT " merged && touch merged/f.txt", "merged/f.txt", "upper/f.txt",
                  true, "upper/f.txt"},
        // A lower layer on another file system: the overlay adds high bits
        // to the inode number.
        view_case{"lower_layer_elsewhere_with_xino",
                  OVERLAY "mount -t tmpfs tmpfs lower && cp list.txt lower/f.txt && " MOUNT ",xino=on merged",
                  "merged/f.txt", "lower/f.txt", true},
        view_case{"lower_layer_elsewhere_with_xino_being_written",
                  OVERLAY "mount -t tmpfs tmpfs lower && cp list.txt lower/f.txt && " MOUNT ",xino=on merged",
                  "merged/f.txt", "lower/f.txt", true, "lower/f.txt"},
        // Opened for writing, the merged name is copied up: a file of its own.
        view_case{"merged_name_copied_up_by_the_output_with_xino",
                  OVERLAY "mount -t tmpfs tmpfs lower && cp list.txt lower/f.txt && " MOUNT ",xino=on merged",
                  "lower/f.txt", "merged/f.txt", false},
        // A time set through the overlay copies up only the metadata: the
        // merged name shows the upper file's time and the lower file's
        // bytes (touch -h sets it without opening the file, which would
        // copy up its bytes too).
        view_case{"lower_layer_under_a_time_set_with_metacopy",
                  OVERLAY "cp list.txt lower/f.txt && " MOUNT ",metacopy=on merged && touch -h -d 2001-01-01 merged/f.txt",
                  "merged/f.txt", "lower/f.txt", true},
        view_case{"merged_name_copied_up_by_the_output_with_metacopy",
                  OVERLAY "cp list.txt lower/f.txt && " MOUNT ",metacopy=on merged && touch -h -d 2001-01-01 merged/f.txt",
                  "lower/f.txt", "merged/f.txt", false},
        // Two files alike in size, time and bytes on two volumes, under
        // other inode numbers: two files.
        view_case{"two_files_alike_on_two_volumes",
                  "mkdir a b && mount -t tmpfs tmpfs a && mount -t tmpfs tmpfs b && touch b/first && cp list.txt a/f.txt && "
                  "cp list.txt b/f.txt && touch -r a/f.txt b/f.txt",
                  "a/f.txt", "b/f.txt", false}),
    case_name);

#undef MOUNT
#undef OVERLAY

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
