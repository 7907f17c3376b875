// Preloaded into linerec by the fault tests: once LINEREC_FAIL_READ_AFTER
// bytes have been read from a descriptor above 2, read fails with EIO, as a
// failing disk would midway through a file; pread, which reads at an offset,
// fails from that offset on. With LINEREC_FAIL_THREADS set to a file's name,
// no thread can be started, as when a system has no more to give, and each
// attempt adds a byte to that file.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

long long delivered = 0;

} // namespace

extern "C" ssize_t read(int fd, void* buffer, std::size_t count)
{
    static auto* real_read = reinterpret_cast<ssize_t (*)(int, void*, std::size_t)>(dlsym(RTLD_NEXT, "read"));
    static const char* setting = std::getenv("LINEREC_FAIL_READ_AFTER");
    if (!setting || fd <= 2)
        return real_read(fd, buffer, count);
    const long long left = std::atoll(setting) - delivered;
    if (left <= 0) {
        errno = EIO;
        return -1;
    }
    const ssize_t got = real_read(fd, buffer, std::min<std::size_t>(count, static_cast<std::size_t>(left)));
    if (got > 0)
        delivered += got;
    return got;
}

namespace {

ssize_t read_at(ssize_t (*real)(int, void*, std::size_t, off_t), int fd, void* buffer, std::size_t count, off_t offset)
{
    static const char* setting = std::getenv("LINEREC_FAIL_READ_AFTER");
    if (!setting || fd <= 2)
        return real(fd, buffer, count, offset);
    const long long left = std::atoll(setting) - offset;
    if (left <= 0) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, std::min<std::size_t>(count, static_cast<std::size_t>(left)), offset);
}

} // namespace

extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset)
{
    static auto* real = reinterpret_cast<ssize_t (*)(int, void*, std::size_t, off_t)>(dlsym(RTLD_NEXT, "pread"));
    return read_at(real, fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, std::size_t count, off_t offset)
{
    static auto* real = reinterpret_cast<ssize_t (*)(int, void*, std::size_t, off_t)>(dlsym(RTLD_NEXT, "pread64"));
    return read_at(real, fd, buffer, count, offset);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument)
{
    using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static auto* real_create = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
    static const char* attempts = std::getenv("LINEREC_FAIL_THREADS");
    if (!attempts)
        return real_create(thread, attributes, start, argument);
    const int fd = open(attempts, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        (void)!write(fd, "+", 1);
        close(fd);
    }
    return EAGAIN;
}
