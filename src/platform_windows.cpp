#include "platform.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

// The C runtime's own split of the UTF-16 command line, the same split that
// gives the ANSI arguments, without their lossy conversion.
struct startup_info {
    int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards, startup_info* info);

namespace {

// UTF-16 to UTF-8. An unpaired surrogate, which a Windows name may hold,
// becomes its own three bytes (WTF-8), so every name comes back unchanged.
std::string narrow(const wchar_t* wide)
{
    std::string bytes;
    for (const wchar_t* p = wide; *p; ++p) {
        unsigned code = static_cast<unsigned short>(*p);
        if (code >= 0xD800 && code < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000)
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned short>(*++p) - 0xDC00);
        if (code < 0x80) {
            bytes += static_cast<char>(code);
        } else if (code < 0x800) {
            bytes += static_cast<char>(0xC0 | code >> 6);
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            bytes += static_cast<char>(0xE0 | code >> 12);
            bytes += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | code >> 18);
            bytes += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            bytes += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return bytes;
}

// The way back; a byte that starts no sequence stands for U+FFFD.
std::wstring widen(const char* name)
{
    std::wstring wide;
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    while (*p) {
        const int extra = *p >= 0xF0 ? 3 : *p >= 0xE0 ? 2 : *p >= 0xC0 ? 1 : 0;
        unsigned code = extra ? *p & (0x3F >> extra) : *p;
        bool ok = *p < 0x80 || extra;
        ++p;
        for (int i = 0; ok && i < extra; ++i, ++p)
            if ((*p & 0xC0) == 0x80)
                code = code << 6 | (*p & 0x3F);
            else
                ok = false;
        if (!ok) {
            wide += L'\xFFFD';
        } else if (code >= 0x10000) {
            wide += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(code);
        }
    }
    return wide;
}

// The name as the file system is to see it. A path of MAX_PATH or more takes
// the extended-length form, which every Windows since XP opens, with no
// manifest or system setting; shorter names keep their usual meaning (NUL,
// CON and the like), which the extended form would take literally.
std::wstring path_of(const char* name)
{
    const std::wstring wide = widen(name);
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return wide;
    std::wstring full(needed, L'\0');
    full.resize(GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr));
    if (full.size() < MAX_PATH - 12 || full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\"))
        return wide;
    return full.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
}

int descriptor_of(HANDLE handle, int flags)
{
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0)
        CloseHandle(handle);
    return fd;
}

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool is_disk_file(int fd)
{
    return GetFileType(handle_of(fd)) == FILE_TYPE_DISK;
}

} // namespace

file_identity identify(int fd)
{
    const HANDLE handle = handle_of(fd);
    // A standard stream with no handle behind it writes nowhere.
    if (handle == INVALID_HANDLE_VALUE || handle == reinterpret_cast<HANDLE>(-2) || handle == nullptr)
        return {file_identity::nothing};
    switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
        return {file_identity::device};
    case FILE_TYPE_PIPE:
        return {file_identity::pipe};
    case FILE_TYPE_DISK:
        break;
    default:
        return {file_identity::unknown};
    }
    // No inode numbers here: a file is its volume and its identifier on it.
    // A volume given as 0 is one the system did not tell (as for a standard
    // handle under some emulators): the identifier alone then decides.
    file_identity id{file_identity::file, true};
    FILE_ID_INFO info;
    BY_HANDLE_FILE_INFORMATION old_info;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) {
        id.volume = info.VolumeSerialNumber;
        std::memcpy(id.id, info.FileId.Identifier, sizeof id.id);
    } else if (GetFileInformationByHandle(handle, &old_info)) {
        // The same 64-bit file index that the longer identifier extends.
        id.volume = old_info.dwVolumeSerialNumber;
        const unsigned long long index = static_cast<unsigned long long>(old_info.nFileIndexHigh) << 32 | old_info.nFileIndexLow;
        std::memcpy(id.id, &index, sizeof index);
    } else {
        id.known = false;
    }
    id.volume_known = id.volume != 0;
    return id;
}

void prepare_process()
{
    // The C runtime counts descriptors 0 to 2 as open even when the process
    // has no such handle, so no file opened later can take their place.
    _setmode(1, _O_BINARY);
}

void take_arguments(int& argc, char**& argv)
{
    static std::vector<std::string> names;
    static std::vector<char*> pointers;
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    startup_info info{0};
    if (__wgetmainargs(&count, &wide, &environment, 0, &info) != 0 || !wide)
        return;
    for (int i = 0; i < count; ++i)
        names.push_back(narrow(wide[i]));
    for (std::string& name : names)
        pointers.push_back(name.data());
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
}

const char* shown_name(const char* name)
{
    // In the console's code page; a character it has no sign for shows as
    // '?', never as a look-alike that names another file.
    static std::string shown;
    const std::wstring wide = widen(name);
    UINT page = GetConsoleOutputCP();
    if (page == 0)
        page = GetACP();
    const DWORD flags = page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const int size = WideCharToMultiByte(page, flags, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return name;
    shown.assign(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(page, flags, wide.c_str(), -1, shown.data(), size, page == CP_UTF8 ? nullptr : "?", nullptr);
    return shown.c_str();
}

int open_input(const char* name)
{
    return descriptor_of(CreateFileW(path_of(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                         _O_RDONLY);
}

int open_output(const char* name)
{
    return descriptor_of(CreateFileW(path_of(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                         _O_WRONLY);
}

bool truncate_output(int fd)
{
    return !is_disk_file(fd) || _chsize_s(fd, 0) == 0;
}

bool read_would_wait(int fd)
{
    const HANDLE handle = handle_of(fd);
    DWORD available = 0;
    return GetFileType(handle) != FILE_TYPE_PIPE || !PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)
        || available == 0;
}

std::ptrdiff_t read_some(int fd, char* data, std::size_t size)
{
    return _read(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}

std::ptrdiff_t read_at(int fd, char* data, std::size_t size, std::uint64_t offset)
{
    // The offset given with the read, not the handle's position.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (ReadFile(handle_of(fd), data, static_cast<DWORD>(std::min<std::size_t>(size, 1 << 30)), &got, &at))
        return static_cast<std::ptrdiff_t>(got);
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

std::size_t write_all(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const int n = _write(fd, data + done, static_cast<unsigned>(std::min<std::size_t>(size - done, INT_MAX)));
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void cut_to_whole_units(int fd, std::size_t unit)
{
    const long long reached = _telli64(fd);
    if (reached >= 0 && is_disk_file(fd))
        _chsize_s(fd, reached - reached % static_cast<long long>(unit));
}

bool hold_stop_signals(bool)
{
    return false;
}

int close_file(int fd)
{
    return _close(fd);
}

std::uint64_t regular_file_size(int fd)
{
    LARGE_INTEGER size;
    return is_disk_file(fd) && GetFileSizeEx(handle_of(fd), &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}
