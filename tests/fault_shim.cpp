// Preloaded into linerec by the fault tests: once LINEREC_FAIL_READ_AFTER
// bytes have been read, fread delivers no more and the stream reports a read
// error, as a failing disk would midway through a file.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

std::FILE* failed_stream = nullptr;
long long delivered = 0;

template <typename Function>
Function* next_definition(const char* name)
{
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" std::size_t fread(void* buffer, std::size_t size, std::size_t count, std::FILE* stream)
{
    static auto* real_fread = next_definition<std::size_t(void*, std::size_t, std::size_t, std::FILE*)>("fread");
    static const char* setting = std::getenv("LINEREC_FAIL_READ_AFTER");
    if (!setting || size == 0)
        return real_fread(buffer, size, count, stream);
    const long long left = std::atoll(setting) - delivered;
    const std::size_t allowed = left <= 0 ? 0 : std::min<std::size_t>(count, static_cast<std::size_t>(left) / size);
    const std::size_t got = real_fread(buffer, size, allowed, stream);
    delivered += static_cast<long long>(got * size);
    if (allowed < count && got == allowed) {
        failed_stream = stream;
        errno = EIO;
    }
    return got;
}

extern "C" int ferror(std::FILE* stream)
{
    static auto* real_ferror = next_definition<int(std::FILE*)>("ferror");
    return stream == failed_stream || real_ferror(stream);
}
