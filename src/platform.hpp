// What differs between the platforms linerec runs on, and nothing else.
// Files are plain descriptors: linerec buffers for itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// The line end of standard output and standard error.
#ifdef _WIN32
inline constexpr std::string_view line_end = "\r\n";
#else
inline constexpr std::string_view line_end = "\n";
#endif

// Gets the process ready before anything is opened: a standard descriptor
// that is closed gets the null device, so that no file opened later takes its
// place, and a write that fails comes back as an error, not as a signal
// (SIGPIPE, SIGXFSZ). Standard output carries bytes as they are.
void prepare_process();

// The arguments as the user typed them. On Windows the names are taken from
// the system's UTF-16 command line and handed on as UTF-8 (unpaired
// surrogates kept, as WTF-8), so that no character is replaced on the way.
void take_arguments(int& argc, char**& argv);

// A name as a message can show it on this system's console or log.
const char* shown_name(const char* name);

// The descriptor of the named file open for reading, or -1.
int open_input(const char* name);

// The descriptor of the named file open for writing, created if need be but
// not yet truncated, or -1: truncate_output does that once it is safe.
int open_output(const char* name);

// Cuts a file opened by open_output to zero bytes; a device or a pipe has
// nothing to cut. False when a file could not be cut.
bool truncate_output(int fd);

// What an open descriptor is, as far as the system tells.
struct file_identity {
    enum kind_type { nothing, device, directory, file, pipe, unknown } kind = unknown;
    bool known = false;          // the file's volume and identifier were found
    bool volume_known = false;   // some systems leave the volume out
    std::uint64_t volume = 0;
    unsigned char id[16] = {};
};

file_identity identify(int fd);

// Whether two open descriptors may be the same file or pipe, so that writing
// one would change the other. Character devices never are, nor a stream with
// nothing behind it; one that cannot be identified may be anything.
inline bool may_be_same_file(const file_identity& a, const file_identity& b)
{
    using enum file_identity::kind_type;
    if (a.kind == nothing || b.kind == nothing || a.kind == device || b.kind == device)
        return false;
    if (a.kind != unknown && b.kind != unknown && a.kind != b.kind)
        return false;
    if (!a.known || !b.known)
        return true;
    const bool same_volume = !a.volume_known || !b.volume_known || a.volume == b.volume;
    return same_volume && std::memcmp(a.id, b.id, sizeof a.id) == 0;
}

// Whether a read now would wait for more input: nothing is there yet. Yes
// when it cannot be told.
bool read_would_wait(int fd);

// Reads up to size bytes, as many as are there: 0 at the end, -1 on an error.
std::ptrdiff_t read_some(int fd, char* data, std::size_t size);

// Reads up to size bytes at offset, leaving the file's position as it is,
// so that threads can read one file at once: 0 at the end, -1 on an error.
std::ptrdiff_t read_at(int fd, char* data, std::size_t size, std::uint64_t offset);

// Writes all size bytes unless a write fails; gives how many were written.
std::size_t write_all(int fd, const char* data, std::size_t size);

// Cuts a regular file back from where its writes have reached to the last
// whole unit before it; anything else is left as it is. The position, not a
// count of bytes written, says where that is: a failed write may have put
// some bytes there without saying so.
void cut_to_whole_units(int fd, std::size_t unit);

// Holds SIGINT, SIGTERM and SIGHUP back from the calling thread, or lets them
// through again; gives whether they were held. A signal held by every thread
// waits until one lets it through, and then ends the process as it would
// have. No-op where there are no such signals.
bool hold_stop_signals(bool hold);

int close_file(int fd);

// The size of the regular file open at fd; 0 for anything else.
std::uint64_t regular_file_size(int fd);
