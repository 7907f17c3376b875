#include "platform.hpp"
#include "worker_thread.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace linerec {

// The build asks for both on 32-bit machines (CMakeLists.txt): without them
// an input past 2 GiB, or a file dated after January 2038, is refused.
static_assert(sizeof(off_t) >= 8, "inputs past 2 GiB need a 64-bit off_t (_FILE_OFFSET_BITS=64)");
static_assert(sizeof(time_t) >= 8, "files dated after 2038 need a 64-bit time_t (_TIME_BITS=64, glibc 2.34 or later)");

namespace {

sigset_t start_mask;  // the calling thread's mask as the process started
sigset_t stop_set;

// Every signal whose default action ends the process, less those that only
// the program's own faults raise; SIGPIPE and SIGXFSZ are ignored instead.
void make_stop_set()
{
    sigemptyset(&stop_set);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGXCPU})
        sigaddset(&stop_set, sig);
#ifdef SIGPWR
    sigaddset(&stop_set, SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigaddset(&stop_set, SIGSTKFLT);
#endif
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        sigaddset(&stop_set, sig);
#endif
}

} // namespace

bool prepare_process()
{
    // open gives the lowest free descriptor, so each closed one gets the null
    // device in turn; none of these can fail in a way worth going on from.
    bool output_open = true;
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
                _exit(1);
            output_open = output_open && fd != 1;
        }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    pthread_sigmask(SIG_SETMASK, nullptr, &start_mask);
    make_stop_set();
    return output_open;
}

void take_arguments(int&, char**&)
{
}

const char* shown_name(const char* name)
{
    return name;
}

int open_input(const char* name)
{
    return open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

int open_output(const char* name)
{
    return open(name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
}

bool empty_file(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0);
}

file_identity identify_file(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return {};
    file_identity id{S_ISCHR(st.st_mode)   ? file_kind::character_device
                     : S_ISBLK(st.st_mode) ? file_kind::block_device
                     : S_ISDIR(st.st_mode) ? file_kind::directory
                     : S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? file_kind::pipe
                                                                    : file_kind::regular,
                     true, true, static_cast<std::uint64_t>(st.st_dev)};
    static_assert(sizeof(std::uint64_t) <= sizeof id.id && sizeof st.st_rdev <= sizeof id.id);
    if (id.kind == file_kind::block_device) {
        // Every node of one block device names it by the same number.
        id.volume = 0;
        std::memcpy(id.id, &st.st_rdev, sizeof st.st_rdev);
    } else {
        // As a 64-bit number, as a loop device gives its backing file's: the
        // two are compared byte for byte, alike in either byte order.
        const std::uint64_t inode = st.st_ino;
        std::memcpy(id.id, &inode, sizeof inode);
    }
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#ifdef __linux__
    // A loop device says which file lies behind it.
    loop_info64 loop;
    if (id.kind == file_kind::block_device && major(st.st_rdev) == LOOP_MAJOR && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
        id.backed = true;
        const std::uint64_t inode = loop.lo_inode;
        std::memcpy(id.backing_id, &inode, sizeof inode);
    }
#endif
    return id;
}

bool read_would_wait(int fd)
{
    pollfd input{fd, POLLIN, 0};
    return poll(&input, 1, 0) != 1;
}

std::ptrdiff_t read_some(int fd, char* data, std::size_t size)
{
    for (;;) {
        const ssize_t got = read(fd, data, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

std::ptrdiff_t read_at(int fd, char* data, std::size_t size, std::uint64_t offset)
{
    for (;;) {
        const ssize_t got = pread(fd, data, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

std::uint64_t regular_file_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::size_t write_all(int fd, std::span<const std::span<const char>> pieces)
{
    std::size_t done = 0;
    std::size_t first = 0, start = 0;  // the first piece not wholly written, and where it starts
    for (;;) {
        while (first < pieces.size() && start + pieces[first].size() <= done)
            start += pieces[first++].size();
        if (first == pieces.size())
            break;
        iovec parts[16];
        int count = 0;
        for (std::size_t i = first; i < pieces.size() && count < 16; ++i, ++count) {
            const std::size_t skip = i == first ? done - start : 0;
            parts[count] = {const_cast<char*>(pieces[i].data()) + skip, pieces[i].size() - skip};
        }
        const ssize_t n = writev(fd, parts, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor left non-blocking by whoever passed it: wait
            // until it takes more, as a blocking one would.
            pollfd output{fd, POLLOUT, 0};
            if (poll(&output, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void trim_to_whole_units(int fd, std::size_t unit)
{
    struct stat st;
    const off_t reached = lseek(fd, 0, SEEK_CUR);
    if (reached >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        (void)!ftruncate(fd, reached - reached % static_cast<off_t>(unit));
}

void hold_stop_signals()
{
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
}

void release_stop_signals()
{
    pthread_sigmask(SIG_SETMASK, &start_mask, nullptr);
}

namespace {

// The writing thread's mask before its write: a thread that held the stops
// (a converting thread that writes records itself) still holds them after.
thread_local sigset_t mask_before_write;

} // namespace

void begin_record_write()
{
    pthread_sigmask(SIG_BLOCK, &stop_set, &mask_before_write);
}

void end_record_write()
{
    pthread_sigmask(SIG_SETMASK, &mask_before_write, nullptr);
}

std::size_t cpus_of_quota(std::string_view cpu_max)
{
    std::uint64_t quota = 0, period = 0;
    const char* const end = cpu_max.data() + cpu_max.size();
    const auto [after_quota, quota_error] = std::from_chars(cpu_max.data(), end, quota);
    if (quota_error != std::errc{} || after_quota == end || *after_quota != ' ' || quota == 0)
        return 0;
    const auto [after_period, period_error] = std::from_chars(after_quota + 1, end, period);
    if (period_error != std::errc{} || period == 0 || (after_period != end && *after_period != '\n'))
        return 0;
    return static_cast<std::size_t>(std::max<std::uint64_t>((quota + period - 1) / period, 1));
}

namespace {

// The whole of a small file, or nothing.
std::string_view read_small_file(const char* name, std::span<char> into)
{
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const std::ptrdiff_t got = read_some(fd, into.data(), into.size());
    close(fd);
    return got > 0 ? std::string_view(into.data(), static_cast<std::size_t>(got)) : std::string_view{};
}

// The tightest cpu.max of the process's cgroup (version 2) and those above
// it; 0 when none sets a limit.
std::size_t cgroup_cpus()
{
    char text[4096];
    const std::string_view cgroups = read_small_file("/proc/self/cgroup", text);
    // The version 2 line reads "0::/path".
    const std::size_t line = cgroups.starts_with("0::") ? 0 : cgroups.find("\n0::");
    if (line == std::string_view::npos)
        return 0;
    std::string_view path = cgroups.substr(line == 0 ? 3 : line + 4);
    path = path.substr(0, path.find('\n'));
    std::size_t cpus = 0;
    for (;;) {
        char name[PATH_MAX];
        const int length = std::snprintf(name, sizeof name, "/sys/fs/cgroup%.*s/cpu.max", static_cast<int>(path.size()),
                                         path.data());
        char limit[64];
        if (length > 0 && static_cast<std::size_t>(length) < sizeof name)
            if (const std::size_t here = cpus_of_quota(read_small_file(name, limit)); here != 0)
                cpus = cpus == 0 ? here : std::min(cpus, here);
        if (path.empty() || path == "/")
            return cpus;
        path = path.substr(0, path.find_last_of('/'));
    }
}

} // namespace

std::size_t usable_cpus()
{
    std::size_t cpus = 1;
#ifdef __linux__
    // Sets that grow until the mask fits, for machines of many CPUs.
    for (std::size_t count = 1024; count <= (1 << 20); count *= 2) {
        cpu_set_t* const set = CPU_ALLOC(count);
        if (!set)
            break;
        const std::size_t size = CPU_ALLOC_SIZE(count);
        const bool known = sched_getaffinity(0, size, set) == 0;
        if (known)
            cpus = static_cast<std::size_t>(CPU_COUNT_S(size, set));
        CPU_FREE(set);
        if (known || errno != EINVAL)
            break;
    }
    if (const std::size_t quota = cgroup_cpus(); quota != 0)
        cpus = std::min(cpus, quota);
#else
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<std::size_t>(online) : 1;
#endif
    return std::max<std::size_t>(cpus, 1);
}

// Runs a worker's body on its own thread.
struct worker_start {
    static void* run(void* worker)
    {
        const worker_thread& w = *static_cast<const worker_thread*>(worker);
        w.body_(w.context_);
        return nullptr;
    }
};

bool worker_thread::start_body(void (*body)(void*), void* context)
{
    assert(!running_);
    body_ = body;
    context_ = context;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setstacksize(&attributes, std::max<std::size_t>(thread_stack, PTHREAD_STACK_MIN));
    // A new thread inherits the mask of the one that starts it.
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, &stop_set, &mask);
    pthread_t thread;
    running_ = pthread_create(&thread, &attributes, worker_start::run, this) == 0;
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    pthread_attr_destroy(&attributes);
    static_assert(sizeof thread <= sizeof handle_);
    if (running_)
        handle_ = static_cast<std::uintptr_t>(thread);
    return running_;
}

void worker_thread::join()
{
    if (!running_)
        return;
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    running_ = false;
}

int close_file(int fd)
{
    return close(fd);
}

} // namespace linerec
