// What differs between the platforms linerec runs on, and nothing else.
// Files are plain descriptors: linerec buffers for itself.
#pragma once

#include <cstddef>
#include <cstdint>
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
// (SIGPIPE, SIGXFSZ). Standard output carries bytes as they are.
void prepare_process();

// Whether standard output was open when the process started (asked after
// prepare_process): records sent to a closed one could reach nobody.
bool standard_output_was_open();

// The arguments as the user typed them. On Windows the names are taken from
// the system's UTF-16 command line and handed on as UTF-8 (unpaired
// surrogates kept, as WTF-8), so that no character is replaced on the way.
// Elsewhere main's arguments already are the bytes typed: it leaves them.
void take_arguments(int& argc, char**& argv);

// A name as a message can show it on this system's console or log.
const char* shown_name(const char* name);

// The descriptor of the named file open for reading, or -1.
int open_input(const char* name);

// The descriptor of the named file open for writing, created if need be but
// not yet emptied, or -1: truncate_output does that once it is safe.
int open_output(const char* name);

// Cuts a regular file opened by open_output to zero bytes; a device or a
// pipe has nothing to cut. False when a file could not be cut.
bool truncate_output(int fd);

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
//   two workers, records elsewhere   main, at any moment; the second worker
//                                    holds them, which changes nothing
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

// Once every write is over: ends the stop thread, if there is one, and the
// calling thread takes the stops again. A stop that the stop thread has
// taken, or that came meanwhile, ends the process first.
void end_stop_thread();

// Around a write of records to a regular file: a stop that arrives meanwhile
// waits until the write is over (and any cut back to whole records is done),
// whichever thread takes it. The writing thread's mask is then as before.
void hold_stops_in_write();
void release_stops_after_write();

// Whether the process may run on more than one CPU at once; yes when it
// cannot be told.
bool several_cpus();

// A pipe that output goes into is asked to hold a megabyte, if it holds
// less: the writer and its reader then take turns less often. Where the
// system refuses, or has no such setting, the pipe stays as it is.
void deepen_pipe(int fd);

int close_file(int fd);

} // namespace linerec
