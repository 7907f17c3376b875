#include "platform.hpp"
#include "worker_thread.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>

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

bool output_open_at_start = true;

} // namespace

void prepare_process()
{
    // open gives the lowest free descriptor, so each closed one gets the null
    // device in turn; none of these can fail in a way worth going on from.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
                _exit(1);
            output_open_at_start = output_open_at_start && fd != 1;
        }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    pthread_sigmask(SIG_SETMASK, nullptr, &start_mask);
    make_stop_set();
}

bool standard_output_was_open()
{
    return output_open_at_start;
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

// The stop thread, and the signal by which the run tells it to end:
// SIGCHLD, which linerec, having no children, gets from no one else, and
// which ends no process. Blocked, it is kept even when ignored.
pthread_t stop_thread;
bool stop_thread_running = false;  // the calling thread's
std::atomic<bool> run_over = false;
constexpr int end_signal = SIGCHLD;

// The stop thread: every stop that was neither blocked nor ignored at start
// (a blocked signal is kept even when ignored, and would be taken here). A
// stop taken here is sent again to this thread alone, let through, once no
// write of records is in hand: it then ends the process as it would have.
void* take_stops_between_writes(void*)
{
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, end_signal);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (sigismember(&stop_set, sig) == 1 && sigismember(&start_mask, sig) != 1
            && (sigaction(sig, nullptr, &action) != 0 || action.sa_handler != SIG_IGN))
            sigaddset(&waited, sig);
    }
    int sig = 0;
    while (sigwait(&waited, &sig) != 0 || sig == end_signal)
        if (sig == end_signal && run_over)
            return nullptr;
    pthread_mutex_lock(&record_write);
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, sig);
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
    pthread_kill(pthread_self(), sig);
    return nullptr;
}

// Starts body on a thread with a small stack and the signals in held
// blocked from its first instruction: a new thread inherits the mask of the
// one that starts it, whose own mask is then as it was.
bool start_thread(pthread_t& thread, void* (*body)(void*), void* context, const sigset_t& held)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setstacksize(&attributes, std::max<std::size_t>(thread_stack, PTHREAD_STACK_MIN));
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, &held, &mask);
    const bool started = pthread_create(&thread, &attributes, body, context) == 0;
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    pthread_attr_destroy(&attributes);
    return started;
}

} // namespace

// The end signal is the stop thread's alone; once it runs, no stop can
// reach any other thread.
bool start_stop_thread()
{
    sigset_t held = stop_set;
    sigaddset(&held, end_signal);
    run_over = false;
    stop_thread_running = start_thread(stop_thread, take_stops_between_writes, nullptr, held);
    if (stop_thread_running)
        hold_stops();
    return stop_thread_running;
}

void end_stop_thread()
{
    if (stop_thread_running) {
        run_over = true;
        pthread_kill(stop_thread, end_signal);
        // A stop that it has taken ends the process before it returns.
        pthread_join(stop_thread, nullptr);
        stop_thread_running = false;
    }
    // One that came since is let through now.
    take_stops();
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

bool several_cpus()
{
#ifdef __linux__
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) > 1;
#else
    return sysconf(_SC_NPROCESSORS_ONLN) != 1;
#endif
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
    pthread_t thread;
    running_ = start_thread(thread, worker_start::run, this, stop_set);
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
