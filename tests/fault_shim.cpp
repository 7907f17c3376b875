// Preloaded into linerec by the fault tests: once LINEREC_FAIL_READ_AFTER
// bytes have been read from a descriptor above 2, read fails with EIO, as a
// failing disk would midway through a file.
#include <dlfcn.h>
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
