// What the Windows build does where wine cannot stage the system's own
// behaviour: a console event during a write of records, and pipes that
// Windows gives no identifier.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "windows_test_hooks.hpp"

namespace {

using namespace linerec;

// A stop that comes while records are being written ends the process only
// once that write is over: here the write in hand takes a while, and its
// last act is seen after the end.
TEST(StopRunDeathTest, WaitsForTheWriteOfRecordsInHand)
{
    // In the working folder, which the process of the death test shares;
    // the 32-bit and 64-bit suites may run there side by side.
    const std::filesystem::path written = "linerec-stop-test-written-" + std::to_string(8 * sizeof(void*));
    std::filesystem::remove(written);
    EXPECT_EXIT(
        {
            hold_stops_in_write();
            std::thread([] { stop_run(CTRL_C_EVENT); }).detach();
            Sleep(300);
            const HANDLE file = CreateFileW(written.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            CloseHandle(file);
            release_stops_after_write();
            Sleep(10000);  // then returns: a stop that never ended the process fails
        },
        testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
    EXPECT_TRUE(std::filesystem::exists(written)) << "the stop did not wait for the write";
    std::filesystem::remove(written);
}

// Windows' own pipes show an identifier of zeros, or none: such a pipe is
// never taken for another; one an emulator names by its inode is.
TEST(PipeIdentity, OnlyANonzeroIdentifierIdentifies)
{
    EXPECT_FALSE(identity_of_pipe(nullptr).identified);

    FILE_ID_INFO info{};
    info.VolumeSerialNumber = 7;
    const file_identity zero = identity_of_pipe(&info);
    EXPECT_EQ(zero.kind, file_kind::pipe_or_socket);
    EXPECT_FALSE(zero.identified);

    info.FileId.Identifier[15] = 1;
    const file_identity named = identity_of_pipe(&info);
    EXPECT_EQ(named.kind, file_kind::pipe_or_socket);
    EXPECT_TRUE(named.identified);
    EXPECT_EQ(std::memcmp(named.number, info.FileId.Identifier, sizeof named.number), 0);
}

} // namespace
