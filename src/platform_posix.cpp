#include "platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void prepare_process()
{
    // open gives the lowest free descriptor, so each closed one gets the null
    // device in turn; none of these can fail in a way worth going on from.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            _exit(1);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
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

bool truncate_output(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0);
}

file_identity identify(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return {};
    file_identity id{S_ISCHR(st.st_mode)   ? file_identity::device
                     : S_ISDIR(st.st_mode) ? file_identity::directory
                     : S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? file_identity::pipe
                                                                    : file_identity::file,
                     true, true, static_cast<std::uint64_t>(st.st_dev)};
    static_assert(sizeof st.st_ino <= sizeof id.id);
    std::memcpy(id.id, &st.st_ino, sizeof st.st_ino);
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

std::size_t write_all(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void cut_to_whole_units(int fd, std::size_t unit)
{
    struct stat st;
    const off_t reached = lseek(fd, 0, SEEK_CUR);
    if (reached >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        (void)!ftruncate(fd, reached - reached % static_cast<off_t>(unit));
}

bool hold_stop_signals(bool hold)
{
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &stop, &before);
    return sigismember(&before, SIGTERM) == 1;
}

int close_file(int fd)
{
    return close(fd);
}

std::uint64_t regular_file_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}
