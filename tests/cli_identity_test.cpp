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

} // namespace
