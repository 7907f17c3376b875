// Preloaded into linerec by the fault tests: once LINEREC_FAIL_READ_AFTER
// bytes have been read from a descriptor above 2, read fails with EIO, as a
// failing disk would midway through a file. With LINEREC_FAIL_THREADS set to
// a file's name, no thread can be started, as when a system has no more to
// give, and each attempt adds a byte to that file. With
// LINEREC_DECISION_PAUSE=MICROSECONDS, the first read at an offset (pread,
// which only the check of two names makes) waits that long once done, after
// making the file that LINEREC_DECISION_MARK names: the moment in which that
// check compares the two is then wide enough for a test to act in.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
const char* decision_mark;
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
    decision_mark = std::getenv("LINEREC_DECISION_MARK");
    fail_read_after = std::getenv("LINEREC_FAIL_READ_AFTER");
    fail_threads = std::getenv("LINEREC_FAIL_THREADS");
}

long long delivered = 0;  // by read, which one thread calls

// Once: the main thread alone makes the check.
void pause_in_decision()
{
    static bool paused = false;
    if (decision_pause == 0 || paused)
        return;
    paused = true;
    const int error = errno;  // the call's own, for its caller
    if (decision_mark)
        close(open(decision_mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    usleep(decision_pause);
    errno = error;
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

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument)
{
    if (!fail_threads)
        return real_create(thread, attributes, start, argument);
    const int fd = open(fail_threads, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        (void)!write(fd, "+", 1);
        close(fd);
    }
    return EAGAIN;
}
