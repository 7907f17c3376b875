#include "file_identity.hpp"
#include "windows_handles.hpp"
#include "windows_test_hooks.hpp"

#include <windows.h>

#include <cstring>

namespace linerec {

namespace {

// An emulator may show its host's pipes and FIFOs by their inodes, the same
// at both ends and under every name; the identifier alone tells, as a FIFO
// shows a volume when opened by name and none as a standard handle.
file_identity identify_pipe(HANDLE handle)
{
    FILE_ID_INFO info;
    return identity_of_pipe(GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info) ? &info : nullptr);
}

} // namespace

file_identity identity_of_pipe(const FILE_ID_INFO* info)
{
    file_identity id{file_kind::pipe_or_socket};
    constexpr unsigned char no_identifier[sizeof info->FileId.Identifier] = {};
    if (info && std::memcmp(info->FileId.Identifier, no_identifier, sizeof no_identifier) != 0) {
        id.identified = true;
        std::memcpy(id.number, info->FileId.Identifier, sizeof id.number);
    }
    return id;
}

file_identity identify_file(int fd)
{
    const HANDLE handle = handle_of(fd);
    // A standard stream with no handle behind it writes nowhere.
    if (handle == INVALID_HANDLE_VALUE || handle == reinterpret_cast<HANDLE>(-2) || handle == nullptr)
        return {file_kind::none};
    switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
        return {file_kind::character_device};
    case FILE_TYPE_PIPE:
        return identify_pipe(handle);
    case FILE_TYPE_DISK:
        break;
    default:
        return {file_kind::unknown};
    }
    // No inode numbers here: a file is its volume and its identifier on it.
    // A volume given as 0 is one the system did not tell (as for a standard
    // handle under some emulators): the identifier alone then decides.
    file_identity id{file_kind::regular, true};
    FILE_ID_INFO info;
    BY_HANDLE_FILE_INFORMATION old_info;
    bool old_info_known = false;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) {
        id.volume = info.VolumeSerialNumber;
        std::memcpy(id.number, info.FileId.Identifier, sizeof id.number);
    } else if ((old_info_known = GetFileInformationByHandle(handle, &old_info))) {
        // The same 64-bit file index that the longer identifier extends.
        id.volume = old_info.dwVolumeSerialNumber;
        const unsigned long long index = static_cast<unsigned long long>(old_info.nFileIndexHigh) << 32 | old_info.nFileIndexLow;
        std::memcpy(id.number, &index, sizeof index);
    } else {
        id.identified = false;
    }
    // One file may show two volumes (the serial can follow the drive letter
    // it was reached by): its size and time of last write then tell.
    FILE_STANDARD_INFO standard;
    FILE_BASIC_INFO basic;
    bool times_known = true;
    if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)
        && GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        id.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
        id.modified = basic.LastWriteTime.QuadPart;
        if (standard.Directory)
            id.kind = file_kind::directory;
    } else if (old_info_known || GetFileInformationByHandle(handle, &old_info)) {
        id.size = static_cast<std::uint64_t>(old_info.nFileSizeHigh) << 32 | old_info.nFileSizeLow;
        id.modified = static_cast<std::int64_t>(static_cast<std::uint64_t>(old_info.ftLastWriteTime.dwHighDateTime) << 32
                                                | old_info.ftLastWriteTime.dwLowDateTime);
        if (old_info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            id.kind = file_kind::directory;
    } else {
        times_known = false;
    }
    // Without them, the same identifier on two volumes is taken for one file.
    id.volume_known = id.volume != 0 && times_known;
    return id;
}

namespace {

// Reads up to size bytes from the start, leaving the handle's position as it
// was: a synchronous handle's moves with each read at an offset. -1 on an error.
long long read_head(HANDLE handle, char* data, DWORD size)
{
    LARGE_INTEGER position;
    if (!SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT))
        return -1;
    OVERLAPPED at{};
    DWORD done = 0;
    const BOOL ok = ReadFile(handle, data, size, &done, &at);
    SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
    return ok || GetLastError() == ERROR_HANDLE_EOF ? static_cast<long long>(done) : -1;
}

// A file's volume, size and times, as one look sees them.
struct look {
    bool seen = false;
    DWORD volume = 0;
    unsigned long long size = 0;
    FILETIME written{}, changed{};
};

look look_at(HANDLE handle)
{
    look l;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return l;
    l.seen = true;
    l.volume = info.dwVolumeSerialNumber;
    l.size = static_cast<unsigned long long>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    l.written = info.ftLastWriteTime;
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        l.changed.dwLowDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart);
        l.changed.dwHighDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart >> 32);
    }
    return l;
}

bool same_look(const look& a, const look& b)
{
    return a.seen == b.seen && a.size == b.size && CompareFileTime(&a.written, &b.written) == 0
        && CompareFileTime(&a.changed, &b.changed) == 0;
}

constexpr DWORD compared_bytes = 64 << 10;
char output_head[compared_bytes], input_head[compared_bytes];

} // namespace

bool look_like_one_file(int output, int input)
{
    if (!is_disk_file(output) || !is_disk_file(input))
        return false;
    const HANDLE out = handle_of(output), in = handle_of(input);
    // The output's handle may write only: its bytes through one of its own.
    const HANDLE reader = ReOpenFile(out, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    // Its size and times too, where the writing handle may not ask for them.
    const HANDLE out_looked = reader != INVALID_HANDLE_VALUE ? reader : out;
    const look out_before = look_at(out_looked), in_before = look_at(in);
    bool one = false;
    if (out_before.seen && in_before.seen && out_before.volume != in_before.volume && out_before.size != 0) {
        const long long out_got = reader != INVALID_HANDLE_VALUE ? read_head(reader, output_head, compared_bytes) : -1;
        const long long in_got = read_head(in, input_head, compared_bytes);
        const bool still = same_look(out_before, look_at(out_looked)) && same_look(in_before, look_at(in));
        const bool bytes_agree = reader == INVALID_HANDLE_VALUE
            || (out_got == in_got && in_got > 0
                && std::memcmp(output_head, input_head, static_cast<std::size_t>(in_got)) == 0);
        one = !still || (out_before.size == in_before.size && bytes_agree);
    }
    if (reader != INVALID_HANDLE_VALUE)
        CloseHandle(reader);
    return one;
}

} // namespace linerec
