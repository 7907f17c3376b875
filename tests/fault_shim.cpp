// Preloaded into linerec by the fault tests: once LINEREC_FAIL_READ_AFTER
// bytes have been read from a descriptor above 2, read fails with EIO, as a
// failing disk would midway through a file; pread, which reads at an offset,
// fails from that offset on. With LINEREC_FAIL_THREADS set to a file's name,
// no thread can be started, as when a system has no more to give, and each
// attempt adds a byte to that file; with LINEREC_COUNT_THREADS set to one,
// threads start as usual and each adds a byte to it. With
// LINEREC_THREADS_ALLOWED=N, the first N threads start and no more. With
// LINEREC_SLOW_READS=MICROSECONDS, every read and pread of a descriptor
// above 2 waits that long first: the input comes slowly, so that the
// converter, not the output, limits the run. With LINEREC_FAIL_ALLOCATION=N,
// the Nth call of malloc in the process fails, and, if LINEREC_FAILED_ALLOCATION
// names a file, adds a byte to it, so that a test can fail each allocation
// on its own in turn. Not in sanitized builds, whose runtime keeps malloc.
// With LINEREC_PROBE_PAUSE=MICROSECONDS, each write of one byte at an offset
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

#ifndef LINEREC_SANITIZED
extern "C" void* __libc_malloc(std::size_t size);
#endif

namespace {

using read_function = ssize_t (*)(int, void*, std::size_t);
using pread_function = ssize_t (*)(int, void*, std::size_t, off_t);
using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using pwrite_function = ssize_t (*)(int, const void*, std::size_t, off_t);
using futimens_function = int (*)(int, const struct timespec*);

// Found once, as the shim is loaded and before any thread starts, so that
// the threads that call it only read them.
read_function real_read;
pread_function real_pread, real_pread64;
create_function real_create;
pwrite_function real_pwrite, real_pwrite64;
futimens_function real_futimens;
useconds_t probe_pause = 0;
const char* probe_mark;
const char* fail_read_after;
const char* fail_threads;
const char* count_threads;
long threads_allowed = -1;  // none: no bound
useconds_t slow_reads = 0;
long fail_allocation = 0;  // none
const char* failed_allocation;

__attribute__((constructor)) void find_the_real_functions()
{
    real_read = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
    real_pread = reinterpret_cast<pread_function>(dlsym(RTLD_NEXT, "pread"));
    real_pread64 = reinterpret_cast<pread_function>(dlsym(RTLD_NEXT, "pread64"));
    real_create = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
    real_pwrite = reinterpret_cast<pwrite_function>(dlsym(RTLD_NEXT, "pwrite"));
    real_pwrite64 = reinterpret_cast<pwrite_function>(dlsym(RTLD_NEXT, "pwrite64"));
    real_futimens = reinterpret_cast<futimens_function>(dlsym(RTLD_NEXT, "futimens"));
    if (const char* pause = std::getenv("LINEREC_PROBE_PAUSE"))
        probe_pause = static_cast<useconds_t>(std::atol(pause));
    probe_mark = std::getenv("LINEREC_PROBE_MARK");
    fail_read_after = std::getenv("LINEREC_FAIL_READ_AFTER");
    fail_threads = std::getenv("LINEREC_FAIL_THREADS");
    count_threads = std::getenv("LINEREC_COUNT_THREADS");
    if (const char* slow = std::getenv("LINEREC_SLOW_READS"))
        slow_reads = static_cast<useconds_t>(std::atol(slow));
    if (const char* allowed = std::getenv("LINEREC_THREADS_ALLOWED"))
        threads_allowed = std::atol(allowed);
    if (const char* allocation = std::getenv("LINEREC_FAIL_ALLOCATION"))
        fail_allocation = std::atol(allocation);
    failed_allocation = std::getenv("LINEREC_FAILED_ALLOCATION");
}

// One byte more in the file named, if any.
void tally(const char* name)
{
    if (!name)
        return;
    const int fd = open(name, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        (void)!write(fd, "+", 1);
        close(fd);
    }
}

long long delivered = 0;  // by read, which one thread calls

void wait_if_slow(int fd)
{
    if (slow_reads != 0 && fd > 2)
        usleep(slow_reads);
}

ssize_t read_at(pread_function real, int fd, void* buffer, std::size_t count, off_t offset)
{
    wait_if_slow(fd);
    if (!fail_read_after || fd <= 2)
        return real(fd, buffer, count, offset);
    const long long left = std::atoll(fail_read_after) - offset;
    if (left <= 0) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, std::min<std::size_t>(count, static_cast<std::size_t>(left)), offset);
}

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
    wait_if_slow(fd);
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

extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset)
{
    return read_at(real_pread, fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, std::size_t count, off_t offset)
{
    return read_at(real_pread64, fd, buffer, count, offset);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument)
{
    tally(fail_threads ? fail_threads : count_threads);
    if (threads_allowed >= 0 && __atomic_fetch_sub(&threads_allowed, 1, __ATOMIC_RELAXED) <= 0)
        return EAGAIN;
    return fail_threads ? EAGAIN : real_create(thread, attributes, start, argument);
}

#ifndef LINEREC_SANITIZED
// Calls made before the shim's constructor ran count too: the count starts
// with the process.
extern "C" void* malloc(std::size_t size)
{
    static long calls = 0;
    if (__atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED) == fail_allocation) {
        tally(failed_allocation);
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
#endif
