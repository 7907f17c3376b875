// What differs between the platforms linerec runs on, and nothing else.
// Files are plain descriptors: linerec buffers for itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace linerec {

// The line end of standard output and standard error.
#ifdef _WIN32
inline constexpr std::string_view line_end = "\r\n";
#else
inline constexpr std::string_view line_end = "\n";
#endif

// Gets the process ready before anything is opened: a standard descriptor
// that is closed gets the null device, so that no file opened later takes its
// place, and a write that fails comes back as an error, not as a signal
// (SIGPIPE, SIGXFSZ). Standard output carries bytes as they are. Gives
// whether standard output was open at start: records sent to a closed one
// could reach nobody.
bool prepare_process();

// The arguments as the user typed them. On Windows the names are taken from
// the system's UTF-16 command line and handed on as UTF-8 (unpaired
// surrogates kept, as WTF-8), so that no character is replaced on the way.
void take_arguments(int& argc, char**& argv);

// A name as a message can show it on this system's console or log.
const char* shown_name(const char* name);

// The descriptor of the named file open for reading, or -1.
int open_input(const char* name);

// The descriptor of the named file open for writing, created if need be but
// not yet emptied, or -1: empty_output does that once it is safe.
int open_output(const char* name);

// Cuts a regular file opened by open_output to zero bytes; a device or a
// pipe has nothing to cut. False when a file could not be cut.
bool empty_output(int fd);

enum class file_kind { none, character_device, block_device, directory, regular, pipe, unknown };

// What an open descriptor is, as far as the system tells.
struct file_identity {
    file_kind kind = file_kind::unknown;
    bool identified = false;     // the file's volume and identifier were found
    bool volume_known = false;   // some systems leave the volume out
    std::uint64_t volume = 0;
    unsigned char id[16] = {};   // a block device: its device number
    // One file may show two volumes (an overlay mount and its lower layer,
    // one disk through two drive letters): then these must agree too, unless
    // the file was seen to change meanwhile (look_again).
    std::uint64_t size = 0;
    std::int64_t modified = 0;   // in the system's finest unit
    bool still = true;           // no later look saw another size or time
    // A block device backed by a file (a loop device): that file's
    // identifier, as the kernel gives it for the end of a chain of them.
    bool backed = false;
    unsigned char backing_id[16] = {};
};

file_identity identify_file(int fd);

// Looks at the file at fd again, after the files it is to be compared with:
// one that grows meanwhile shows them another size or time than its first
// look did, and is no longer still.
inline void look_again(int fd, file_identity& id)
{
    const file_identity now = identify_file(fd);
    id.still = id.still && now.size == id.size && now.modified == id.modified;
}

// Whether two open descriptors may be the same file or pipe, so that writing
// one would change the other. Character devices never are, nor a stream with
// nothing behind it; one that cannot be identified may be anything, except a
// pipe: it holds nothing a write could wipe, so it is the same as another
// only when its identifier shows it. With the same identifier on two
// volumes, two files that were still and differ in size or time are two.
// Distinct files that agree in both, or one of which was changing, count as
// one: refusing them is the safe mistake. A birth time would not tell
// better: tmpfs gives files made in one clock tick one birth, a copy-up gives
// the overlay's file a new one, and wine gives the time of the last change.
inline bool may_be_same_file(const file_identity& a, const file_identity& b)
{
    using enum file_kind;
    if (a.kind == none || b.kind == none || a.kind == character_device || b.kind == character_device)
        return false;
    if ((a.kind == pipe && !a.identified) || (b.kind == pipe && !b.identified))
        return false;
    // The backing file's size and time are not told: through another volume
    // (an overlay) its identifier alone decides. Names of it that show
    // other identifiers are for the bytes to tell (writes_show_through).
    if (a.backed && b.kind == regular && b.identified)
        return std::memcmp(a.backing_id, b.id, sizeof b.id) == 0;
    if (b.backed && a.kind == regular && a.identified)
        return may_be_same_file(b, a);
    // Two loop devices over one file, side by side or one above the other.
    if (a.backed && b.backed && std::memcmp(a.backing_id, b.backing_id, sizeof a.backing_id) == 0)
        return true;
    if (a.kind != unknown && b.kind != unknown && a.kind != b.kind)
        return false;
    if (!a.identified || !b.identified)
        return true;
    if (std::memcmp(a.id, b.id, sizeof a.id) != 0)
        return false;
    if (!a.volume_known || !b.volume_known || a.volume == b.volume)
        return true;
    // A file that grows is read a moment apart through the two volumes: its
    // sizes and times differ then, and only stillness makes them tell.
    return !a.still || !b.still || (a.size == b.size && a.modified == b.modified);
}

// Whether a byte written through output shows when input is read: one file
// through two views that no identifier ties together (an overlay's merged
// name and a layer's). Regular files are tried, and on Linux loop devices
// through the file behind them where a name still leads to it. There the
// output's size never changes: its first byte is changed in place (an empty
// output's time instead) and put back unless another program wrote there
// meanwhile, and its modification time unless another program changed the
// file; one that cannot be read back keeps the changed byte when it is not
// the input, as the run empties it next. Every signal that can be held waits
// until it is over. On Windows a byte is added at the end and cut again, and
// the time put back only when they are one file: times set through a handle
// no longer follow its writes. False too when nothing can be changed: the
// identifiers decide alone then. To be called once nothing else can refuse
// the run.
bool writes_show_through(int output, int input);

// Whether a read now would wait for more input: nothing is there yet. Yes
// when it cannot be told.
bool read_would_wait(int fd);

// Reads up to size bytes, as many as are there: 0 at the end, -1 on an error.
std::ptrdiff_t read_some(int fd, char* data, std::size_t size);

// Writes all of data unless a write fails, in as few writes as the system
// takes, waiting on a descriptor that another process left non-blocking;
// gives how many bytes were written.
std::size_t write_all(int fd, const char* data, std::size_t size);

// Cuts a regular file back from where its writes have reached to the last
// whole unit before it; anything else is left as it is. The position, not a
// count of bytes written, says where that is: a failed write may have put
// some bytes there without saying so.
void trim_to_whole_units(int fd, std::size_t unit);

// The stop signals are every asynchronous signal whose default action ends
// the process. A stop must never land inside a write of records to a regular
// file, where a cut record would stay on disk; anywhere else it ends the run
// at once, as it would end any process. Who takes them, and when:
//
//   run                              who takes the stops
//   -------------------------------  -----------------------------------------
//   one worker (main)                main, except inside each write of
//                                    records to a regular file
//   two workers, records to a        the stop thread alone, once the write of
//   regular file                     records in hand is over; the workers
//                                    hold them
//   two workers, records elsewhere   both workers, at any moment
//
// Windows has no such signals: a console event's handler waits for the
// write in hand instead, whoever writes.

// The calling thread holds the stops back, or takes them again as it did
// at start: a signal blocked when the process started stays blocked. A new
// thread starts with them held. No-ops where there are no such signals.
void hold_stops();
void take_stops();

// Starts the stop thread, which waits for a stop, lets the write of records
// in hand end and then ends the process as the stop would have; the calling
// thread and the threads it starts from then on hold the stops. False when
// no thread can be had: then nothing has changed.
bool start_stop_thread();

// Around a write of records to a regular file: a stop that arrives meanwhile
// waits until the write is over (and any cut back to whole records is done),
// whichever thread takes it. The writing thread's mask is then as before.
void hold_stops_in_write();
void release_stops_after_write();

// A pipe that output goes into is asked to hold a megabyte, if it holds
// less: the writer and its reader then take turns less often. Where the
// system refuses, or has no such setting, the pipe stays as it is.
void deepen_pipe(int fd);

int close_file(int fd);

} // namespace linerec
