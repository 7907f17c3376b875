#include "windows_test_hooks.hpp"
#include "worker_thread.hpp"
#include "wtf8.hpp"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

// The C runtime's own split of the UTF-16 command line, the same split that
// gives the ANSI arguments, without their lossy conversion.
struct startup_info {
    int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards, startup_info* info);

namespace linerec {

namespace {

std::string narrow(const wchar_t* wide)
{
    return linerec::narrow(std::u16string(wide, wide + std::wcslen(wide)));
}

std::wstring widen(const char* name)
{
    const std::u16string wide = linerec::widen(name);
    return {wide.begin(), wide.end()};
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

// Held around every write of records to a file, and for good by a stop.
SRWLOCK record_write = SRWLOCK_INIT;
std::atomic<bool> stopping{false};

// Whether a standard handle leads anywhere a write can reach. A process
// started without one has none; an emulator may give it a directory instead.
bool leads_somewhere(HANDLE handle)
{
    FILE_STANDARD_INFO standard;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE
        && (GetFileType(handle) != FILE_TYPE_DISK
            || !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) || !standard.Directory);
}

// An emulator may show its host's pipes and FIFOs by their inodes, the same
// at both ends and under every name; the identifier alone tells, as a FIFO
// shows a volume when opened by name and none as a standard handle.
file_identity identify_pipe(HANDLE handle)
{
    FILE_ID_INFO info;
    return identity_of_pipe(GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info) ? &info : nullptr);
}

} // namespace

// A Ctrl-C that the process was started to ignore never reaches this
// handler, as it would reach none.
BOOL WINAPI stop_run(DWORD)
{
    stopping = true;
    AcquireSRWLockExclusive(&record_write);
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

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

void prepare_process()
{
    // The C runtime counts descriptors 0 to 2 as open even when the process
    // has no such handle, so no file opened later can take their place.
    _setmode(1, _O_BINARY);
    SetConsoleCtrlHandler(stop_run, TRUE);
}

bool standard_output_was_open()
{
    return leads_somewhere(GetStdHandle(STD_OUTPUT_HANDLE));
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
    try {
        for (int i = 0; i < count; ++i)
            names.push_back(narrow(wide[i]));
        for (std::string& name : names)
            pointers.push_back(name.data());
        pointers.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        // No memory for the names as typed: the C runtime's stand.
        return;
    }
    argc = count;
    argv = pointers.data();
}

namespace {

// In the console's code page; a character it has no sign for shows as
// '?', never as a look-alike that names another file.
const char* shown_in_console(const char* name, std::string& shown)
{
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

} // namespace

const char* shown_name(const char* name)
{
    static std::string shown;
    try {
        return shown_in_console(name, shown);
    } catch (const std::bad_alloc&) {
        return name;
    }
}

int open_input(const char* name)
try {
    return descriptor_of(CreateFileW(path_of(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                         _O_RDONLY);
} catch (const std::bad_alloc&) {
    return -1;
}

int open_output(const char* name)
try {
    return descriptor_of(CreateFileW(path_of(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                         _O_WRONLY);
} catch (const std::bad_alloc&) {
    return -1;
}

bool truncate_output(int fd)
{
    // Not cut when empty: the system's end-of-file call writes at the end
    // first, even to the size a file has, and fails on a full disk.
    LARGE_INTEGER size;
    return !is_disk_file(fd) || (GetFileSizeEx(handle_of(fd), &size) && size.QuadPart == 0) || _chsize_s(fd, 0) == 0;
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

std::size_t write_all(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const unsigned step = static_cast<unsigned>(std::min<std::size_t>(size - done, INT_MAX));
        const int n = _write(fd, data + done, step);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void trim_to_whole_units(int fd, std::size_t unit)
{
    const long long reached = _telli64(fd);
    if (reached >= 0 && is_disk_file(fd))
        _chsize_s(fd, reached - reached % static_cast<long long>(unit));
}

// Stops come as console events, each on a thread of its own: no thread has
// anything to hold back.
void hold_stops()
{
}

void take_stops()
{
}

bool start_stop_thread()
{
    return true;  // the console's own threads take the stops
}

void hold_stops_in_write()
{
    // Once a stop is under way no write begins, so that it waits for one
    // write at most.
    while (stopping)
        Sleep(INFINITE);
    AcquireSRWLockExclusive(&record_write);
}

void release_stops_after_write()
{
    ReleaseSRWLockExclusive(&record_write);
}

// Runs a worker's body on its own thread.
struct worker_start {
    static unsigned __stdcall run(void* worker)
    {
        const worker_thread& w = *static_cast<const worker_thread*>(worker);
        w.body_(w.context_);
        return 0;
    }
};

bool worker_thread::start_body(void (*body)(void*), void* context)
{
    assert(!running_);
    body_ = body;
    context_ = context;
    // Stops are console events, on threads of their own: nothing to hold.
    handle_ = _beginthreadex(nullptr, thread_stack, worker_start::run, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    running_ = handle_ != 0;
    return running_;
}

void worker_thread::join()
{
    if (!running_)
        return;
    WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    running_ = false;
}

void deepen_pipe(int)
{
    // A pipe's size is set by whoever makes it.
}

int close_file(int fd)
{
    return _close(fd);
}

} // namespace linerec
