// Preloaded into linerec by the fault tests: once LINEREC_FAIL_READ_AFTER
// bytes have been read from a descriptor above 2, read fails with EIO, as a
// failing disk would midway through a file. With LINEREC_FAIL_THREADS set to
// a file's name, no thread can be started, as when a system has no more to
// give, and each attempt adds a byte to that file.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

using read_function = ssize_t (*)(int, void*, std::size_t);
using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Found once, as the shim is loaded and before any thread starts, so that
// the threads that call it only read them.
read_function real_read;
create_function real_create;
const char* fail_read_after;
const char* fail_threads;

__attribute__((constructor)) void find_the_real_functions()
{
    real_read = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
    real_create = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
    fail_read_after = std::getenv("LINEREC_FAIL_READ_AFTER");
    fail_threads = std::getenv("LINEREC_FAIL_THREADS");
}

long long delivered = 0;  // by read, which one thread calls

} // namespace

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
