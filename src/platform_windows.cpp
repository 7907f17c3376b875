#include "windows_handles.hpp"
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

void end_stop_thread()
{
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

bool several_cpus()
{
    DWORD_PTR process = 0, system = 0;
    return !GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || (process & (process - 1)) != 0;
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
