#include "platform.hpp"
#include "worker_thread.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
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
#if defined(SIGEMT) && defined(__mips__)
    // MIPS, which has no SIGSTKFLT: the system raises it for no fault there
    // (elsewhere it may report one), but kill can send it, and it ends the
    // process.
    sigaddset(&stop_set, SIGEMT);
#endif
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        sigaddset(&stop_set, sig);
#endif
}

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

bool empty_output(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0);
}

#ifdef __linux__
namespace {

// Follows a loop device to the file at the end of its chain by what the
// kernel says backs each level: a volume and an inode. A level backed by
// another loop device goes on through that device's node, reached by the name
// the kernel shows for it, which is taken only when it leads to that node; a
// file whose name is gone shows its old one with " (deleted)" added, and a
// file may be named so. With flags, gives that file opened by its name, when
// the name leads to it; else, or without, -1.
int follow_loop(int fd, std::uint64_t& volume, std::uint64_t& inode, int flags = -1)
{
    for (int depth = 0, level = fd;; ++depth) {
        loop_info64 loop;
        struct stat st, next;
        const bool told = ioctl(level, LOOP_GET_STATUS64, &loop) == 0 && fstat(level, &st) == 0;
        if (level != fd)
            close(level);
        if (!told || depth == 64)  // past any chain the system builds
            return -1;
        volume = loop.lo_device;
        inode = loop.lo_inode;
        const auto is_backing = [&] { return static_cast<std::uint64_t>(next.st_dev) == volume && next.st_ino == inode; };
        char name[64], path[PATH_MAX];
        std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/loop/backing_file", major(st.st_rdev), minor(st.st_rdev));
        const std::string_view line = read_small_file(name, std::span<char>(path, sizeof path - 1));
        path[line.size() - (line.ends_with('\n') ? 1 : 0)] = '\0';
        if (line.empty() || stat(path, &next) != 0 || !is_backing())
            return -1;
        const bool loop_node = S_ISBLK(next.st_mode) && major(next.st_rdev) == LOOP_MAJOR;
        if (!loop_node && flags == -1)
            return -1;
        level = open(path, (loop_node ? O_RDONLY : flags) | O_CLOEXEC | O_NOCTTY);
        if (level >= 0 && (fstat(level, &next) != 0 || !is_backing())) {
            close(level);
            return -1;
        }
        if (level < 0 || !loop_node)
            return level;
    }
}

} // namespace
#endif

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
        std::uint64_t volume = 0, inode = 0;
        follow_loop(fd, volume, inode);
        std::memcpy(id.backing_id, &inode, sizeof inode);
    }
#endif
    return id;
}

namespace {

// Reads up to size bytes at offset, leaving the position as it is.
std::ptrdiff_t read_at(int fd, char* data, std::size_t size, std::uint64_t offset)
{
    for (;;) {
        const ssize_t got = pread(fd, data, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

bool write_byte(int fd, char byte, off_t at)
{
    for (;;) {
        const ssize_t written = pwrite(fd, &byte, 1, at);
        if (written >= 0 || errno != EINTR)
            return written == 1;
    }
}

// The output's first byte, read through a descriptor of its own opened on
// the output's, not on its name, so that it is the same file; nothing when
// it cannot be read.
bool first_byte_of(int output, const struct stat& out, char& byte)
{
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", output);
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    const bool got = fstat(fd, &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino
        && read_at(fd, &byte, 1, 0) == 1;
    close(fd);
    return got;
}

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// An empty output has no byte to change in place, and one added at its end
// could come before another writer's: its time is changed instead. Any
// change the input shows meanwhile counts as seen.
bool time_shows_through(int output, int input, const struct stat& out, const struct stat& in)
{
    const timespec probe[2] = {{0, UTIME_OMIT}, {in.st_mtim.tv_sec ^ (1 << 16), 0}};  // coarse clocks tell it too
    struct stat in_now, out_now;
    if (futimens(output, probe) != 0)
        return false;
    const bool seen = fstat(input, &in_now) != 0 || in_now.st_size != in.st_size || !same_time(in_now.st_mtim, in.st_mtim);
    const timespec times[2] = {{0, UTIME_OMIT}, out.st_mtim};
    if (fstat(output, &out_now) == 0 && out_now.st_size == 0 && same_time(out_now.st_mtim, probe[1]))
        futimens(output, times);  // unless another writer came meanwhile
    return seen;
}

// Anything but regular files is left to the identifiers.
bool bytes_show_through(int output, int input)
{
    struct stat out, in, written, now;
    if (fstat(output, &out) != 0 || fstat(input, &in) != 0 || !S_ISREG(out.st_mode) || !S_ISREG(in.st_mode))
        return false;
    if (out.st_size == 0)
        return time_shows_through(output, input, out, in);
    // The first byte, in place, so that the size stays and no other writer's
    // bytes come after the probe's. One that cannot be read back is put back
    // only when the input showed it.
    char old = 0, before = 0, after = 0;
    const bool known = first_byte_of(output, out, old), had = read_at(input, &before, 1, 0) == 1;
    const char probe = static_cast<char>(had ? ~before : ~old);  // differs from what the input shows
    if ((!known && !had) || !write_byte(output, probe, 0) || fstat(output, &written) != 0)
        return false;
    const bool seen = read_at(input, &after, 1, 0) == 1 && after == probe;
    const bool other_writer = fstat(output, &now) != 0 || now.st_size != out.st_size || !same_time(now.st_mtim, written.st_mtim);
    char there = probe;
    if (known ? first_byte_of(output, out, there) && there == probe : seen)
        write_byte(output, known ? old : before, 0);
    // The time another writer left, else the output's own.
    const timespec times[2] = {other_writer ? now.st_atim : out.st_atim, other_writer ? now.st_mtim : out.st_mtim};
    futimens(output, times);
    return seen;
}

// The file a loop device shows, opened by a name that still leads to it (-1
// when none does); anything else, itself.
int probed_file(int fd, [[maybe_unused]] int flags)
{
#ifdef __linux__
    struct stat st;
    std::uint64_t volume = 0, inode = 0;
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == LOOP_MAJOR)
        return follow_loop(fd, volume, inode, flags);
#endif
    return fd;
}

} // namespace

bool writes_show_through(int output, int input)
{
    // Sent by another process, even a fault's signal is none of linerec's:
    // none ends the run with the probe's change still there.
    sigset_t all, mask;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &mask);
    const int out = probed_file(output, O_WRONLY), in = probed_file(input, O_RDONLY);
    const bool seen = out >= 0 && in >= 0 && bytes_show_through(out, in);
    for (const int fd : {out, in})
        if (fd >= 0 && fd != output && fd != input)
            close(fd);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    return seen;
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

std::size_t write_all(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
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

void hold_stops()
{
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
}

void take_stops()
{
    pthread_sigmask(SIG_SETMASK, &start_mask, nullptr);
}

namespace {

// Held by each write of records to a regular file, and for good by the
// stop thread once it has taken a stop.
pthread_mutex_t record_write = PTHREAD_MUTEX_INITIALIZER;

// The writing thread's mask before its write, which it has again after: a
// thread that held the stops still holds them.
thread_local sigset_t mask_before_write;

// The stop thread: every stop that was not blocked at start. A stop taken
// here is sent again to this thread alone, let through, once no write of
// records is in hand: it then ends the process as it would have.
void* take_stops_between_writes(void*)
{
    sigset_t waited = stop_set;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&start_mask, sig) == 1)
            sigdelset(&waited, sig);
    int sig = 0;
    while (sigwait(&waited, &sig) != 0) {
    }
    pthread_mutex_lock(&record_write);
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, sig);
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
    pthread_kill(pthread_self(), sig);
    return nullptr;
}

} // namespace

bool start_stop_thread()
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setstacksize(&attributes, std::max<std::size_t>(thread_stack, PTHREAD_STACK_MIN));
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Held before the thread starts, which inherits the mask: no stop can
    // reach any other thread from then on.
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stop_set, &before);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, take_stops_between_writes, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!started)
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

void hold_stops_in_write()
{
    pthread_sigmask(SIG_BLOCK, &stop_set, &mask_before_write);
    pthread_mutex_lock(&record_write);
}

void release_stops_after_write()
{
    pthread_mutex_unlock(&record_write);
    pthread_sigmask(SIG_SETMASK, &mask_before_write, nullptr);
}

void deepen_pipe([[maybe_unused]] int fd)
{
#ifdef F_SETPIPE_SZ
    constexpr int megabyte = 1 << 20;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        const int size = fcntl(fd, F_GETPIPE_SZ);
        if (size >= 0 && size < megabyte)
            (void)fcntl(fd, F_SETPIPE_SZ, megabyte);
    }
#endif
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
