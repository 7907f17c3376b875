// Preloaded into linerec by the fault tests: once LINEREC_FAIL_READ_AFTER
// bytes have been read from a descriptor above 2, read fails with EIO, as a
// failing disk would midway through a file. With LINEREC_FAIL_THREADS set to
// a file's name, no thread can be started, as when a system has no more to
// give, and each attempt adds a byte to that file. With
// LINEREC_PROBE_PAUSE=MICROSECONDS, each write of one byte at an offset
// and each setting of a file's times waits that long once done, after making
// the file that LINEREC_PROBE_MARK names: the moment in which the check of
// two names has the output changed is then wide enough for a test to act in.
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
using pwrite_function = ssize_t (*)(int, const void*, std::size_t, off_t);
using futimens_function = int (*)(int, const struct timespec*);

// Found once, as the shim is loaded and before any thread starts, so that
// the threads that call it only read them.
read_function real_read;
create_function real_create;
pwrite_function real_pwrite, real_pwrite64;
futimens_function real_futimens;
useconds_t probe_pause = 0;
const char* probe_mark;
const char* fail_read_after;
const char* fail_threads;

__attribute__((constructor)) void find_the_real_functions()
{
    real_read = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
    real_create = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
    real_pwrite = reinterpret_cast<pwrite_function>(dlsym(RTLD_NEXT, "pwrite"));
    real_pwrite64 = reinterpret_cast<pwrite_function>(dlsym(RTLD_NEXT, "pwrite64"));
    real_futimens = reinterpret_cast<futimens_function>(dlsym(RTLD_NEXT, "futimens"));
    if (const char* pause = std::getenv("LINEREC_PROBE_PAUSE"))
        probe_pause = static_cast<useconds_t>(std::atol(pause));
    probe_mark = std::getenv("LINEREC_PROBE_MARK");
    fail_read_after = std::getenv("LINEREC_FAIL_READ_AFTER");
    fail_threads = std::getenv("LINEREC_FAIL_THREADS");
}

long long delivered = 0;  // by read, which one thread calls

void pause_in_probe()
{
    if (probe_pause == 0)
        return;
    const int error = errno;  // the call's own, for its caller
    if (probe_mark)
        close(open(probe_mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    usleep(probe_pause);
    errno = error;
}

} // namespace

extern "C" ssize_t pwrite(int fd, const void* data, std::size_t count, off_t offset)
{
    const ssize_t written = real_pwrite(fd, data, count, offset);
    if (count == 1)
        pause_in_probe();
    return written;
}

extern "C" ssize_t pwrite64(int fd, const void* data, std::size_t count, off_t offset)
{
    const ssize_t written = real_pwrite64(fd, data, count, offset);
    if (count == 1)
        pause_in_probe();
    return written;
}

extern "C" int futimens(int fd, const struct timespec* times)
{
    const int result = real_futimens(fd, times);
    pause_in_probe();
    return result;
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
