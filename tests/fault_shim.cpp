// Preloaded into linerec by the fault tests: once LINEREC_FAIL_READ_AFTER
// bytes have been read from a descriptor above 2, read fails with EIO, as a
// failing disk would midway through a file. With LINEREC_FAIL_THREADS set to
// a file's name, no thread can be started, as when a system has no more to
// give, and each attempt adds a byte to that file. With
// LINEREC_DECISION_PAUSE=MICROSECONDS, the first read at an offset (pread,
// which only the check of two names makes) waits that long once done: the
// moment in which that check compares the two is then wide enough for a
// test to act in. Every pause first makes the file that LINEREC_PAUSE_MARK
// names: a test acts once it is there. The close and write hooks, each in a
// block of its own below, have variables of their own.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using read_function = ssize_t (*)(int, void*, std::size_t);
using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using pread_function = ssize_t (*)(int, void*, std::size_t, off_t);

// Found once, as the shim is loaded and before any thread starts, so that
// the threads that call it only read them.
read_function real_read;
create_function real_create;
pread_function real_pread, real_pread64;
useconds_t decision_pause = 0;
const char* pause_mark;
const char* fail_read_after;
const char* fail_threads;

__attribute__((constructor)) void find_the_real_functions()
{
    real_read = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
    real_create = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
    real_pread = reinterpret_cast<pread_function>(dlsym(RTLD_NEXT, "pread"));
    real_pread64 = reinterpret_cast<pread_function>(dlsym(RTLD_NEXT, "pread64"));
    if (const char* pause = std::getenv("LINEREC_DECISION_PAUSE"))
        decision_pause = static_cast<useconds_t>(std::atol(pause));
    pause_mark = std::getenv("LINEREC_PAUSE_MARK");
    fail_read_after = std::getenv("LINEREC_FAIL_READ_AFTER");
    fail_threads = std::getenv("LINEREC_FAIL_THREADS");
}

long long delivered = 0;  // by read, which one thread calls

void marked_pause(useconds_t microseconds)
{
    const int error = errno;  // the call's own, for its caller
    if (pause_mark)
        close(open(pause_mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    usleep(microseconds);
    errno = error;
}

// Once: the main thread alone makes the check.
void pause_in_decision()
{
    static bool paused = false;
    if (decision_pause == 0 || paused)
        return;
    paused = true;
    marked_pause(decision_pause);
}

} // namespace

extern "C" ssize_t pread(int fd, void* data, std::size_t count, off_t offset)
{
    const ssize_t got = real_pread(fd, data, count, offset);
    pause_in_decision();
    return got;
}

extern "C" ssize_t pread64(int fd, void* data, std::size_t count, off_t offset)
{
    const ssize_t got = real_pread64(fd, data, count, offset);
    pause_in_decision();
    return got;
}

extern "C" ssize_t read(int fd, void* buffer, std::size_t count)
{
    if (!fail_read_after || fd <= 2)
        return real_read(fd, buffer, count);
    const long long left = std::atoll(fail_read_after) - delivered;
    if (left <= 0) {
        errno = EIO;
        return -1;
    }
    const ssize_t got = real_read(fd, buffer, std::min<std::size_t>(count, static_cast<std::size_t>(left)));
    if (got > 0)
        delivered += got;
    return got;
}

// With LINEREC_THREADS_STARTED=N too, the first N threads asked for start.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument)
{
    static int started = 0;  // by the main thread, which starts them all
    static const char* allowed = std::getenv("LINEREC_THREADS_STARTED");
    if (!fail_threads || (allowed && started < std::atoi(allowed))) {
        ++started;
        return real_create(thread, attributes, start, argument);
    }
    const int fd = open(fail_threads, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        (void)!write(fd, "+", 1);
        close(fd);
    }
    return EAGAIN;
}

// With LINEREC_FAIL_CLOSE_OF naming a file, each close of a descriptor open
// for writing on it fails with EIO once done, as a network file system's
// close reports a write that never reached the disk. Only the output is open
// for writing there, so the output's close alone fails. With
// LINEREC_PAUSE_CLOSE_OF naming a file, each such close waits a second
// before it is made: a stop can come after every write is over.
namespace {

using close_function = int (*)(int);
close_function real_close;
const char* fail_close_of;
const char* pause_close_of;

__attribute__((constructor)) void find_the_real_close()
{
    real_close = reinterpret_cast<close_function>(dlsym(RTLD_NEXT, "close"));
    fail_close_of = std::getenv("LINEREC_FAIL_CLOSE_OF");
    pause_close_of = std::getenv("LINEREC_PAUSE_CLOSE_OF");
}

// Whether fd is open for writing on the file called name, if any.
bool writes_to(int fd, const char* name)
{
    struct stat named, open_file;
    const int flags = name ? fcntl(fd, F_GETFL) : -1;
    return flags != -1 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &open_file) == 0
        && stat(name, &named) == 0 && open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

} // namespace

extern "C" int close(int fd)
{
    if (writes_to(fd, pause_close_of))
        marked_pause(1000000);
    const bool fail = writes_to(fd, fail_close_of);
    const int result = real_close(fd);
    if (!fail || result != 0)
        return result;
    errno = EIO;
    return -1;
}

// With LINEREC_FAILED_WRITE_PAUSE=MICROSECONDS, each write that fails waits
// that long once done: a test can then send a signal while the failure is
// still being dealt with. With LINEREC_SECOND_WRITE_PAUSE=MICROSECONDS, the
// second write to a descriptor above 2 (the output) waits that long before
// it is made: a block's records that go out in two writes can be stopped
// between them. With LINEREC_FAIL_WRITE_ONCE set, the first
// write to a descriptor above 2 fails with EIO and the rest go through, as
// a disk that failed once.
namespace {

using write_function = ssize_t (*)(int, const void*, std::size_t);
write_function real_write;
useconds_t failed_write_pause = 0;
useconds_t second_write_pause = 0;
bool fail_write_once = false;
// The workers write from two threads.
std::atomic<bool> failed_once = false;
std::atomic<int> output_writes = 0;

__attribute__((constructor)) void find_the_real_write()
{
    real_write = reinterpret_cast<write_function>(dlsym(RTLD_NEXT, "write"));
    if (const char* pause = std::getenv("LINEREC_FAILED_WRITE_PAUSE"))
        failed_write_pause = static_cast<useconds_t>(std::atol(pause));
    if (const char* pause = std::getenv("LINEREC_SECOND_WRITE_PAUSE"))
        second_write_pause = static_cast<useconds_t>(std::atol(pause));
    fail_write_once = std::getenv("LINEREC_FAIL_WRITE_ONCE") != nullptr;
}

} // namespace

extern "C" ssize_t write(int fd, const void* data, std::size_t count)
{
    if (fail_write_once && fd > 2 && !failed_once.exchange(true)) {
        errno = EIO;
        return -1;
    }
    if (second_write_pause != 0 && fd > 2 && ++output_writes == 2)
        marked_pause(second_write_pause);
    const ssize_t written = real_write(fd, data, count);
    if (written < 0 && failed_write_pause != 0)
        marked_pause(failed_write_pause);
    return written;
}
