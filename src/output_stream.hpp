// An output of linerec's, records or echo lines, in a small ring of fixed
// blocks. The converter fills one block while a writer thread beside it
// writes the ones before, in order; the thread starts only once a first block
// is full, so a small run makes none. The bytes, their order and every
// failure are what one thread writing each block in turn would give.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

inline constexpr std::size_t max_blocks = 8;

struct output_stream {
    int fd;
    std::span<char> space;        // split into block_count blocks
    std::size_t block_count = 1;  // 1 to max_blocks; with one there is no thread
    // What reaches the file comes in whole units of this many bytes: after a
    // failed write the file is cut back to its last whole one. 0: no cut.
    std::size_t unit = 0;
    // The stream holds records bound for a regular file: a stop signal waits
    // while it writes, so that none cuts a record there.
    bool carries_records = false;
    // The records that this stream's lines echo: no line is written before
    // its record is.
    struct output_stream* ahead = nullptr;

    // The converter's side: it writes at data + used, at most size bytes.
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
    bool failed = false;  // a write failed: nothing more is written
    std::uint64_t handed = 0;  // bytes handed over for writing so far
    bool no_thread = false;    // a writer could not be started: none is asked for again

    // Shared with the writer thread, under lock.
    std::mutex lock{};
    std::condition_variable full_block{}; // a block is handed over, or closing
    std::condition_variable free_block{}; // a block is written
    std::size_t filling = 0;             // the block the converter fills
    std::size_t next_to_write = 0;
    std::size_t full = 0;                // handed over and not yet written
    std::condition_variable progress{}; // written grew, or a write failed
    std::size_t sizes[max_blocks] = {};
    std::uint64_t marks[max_blocks] = {}; // the bytes of ahead each block waits for
    std::uint64_t written = 0;            // bytes written, in whole blocks
    bool write_failed = false;
    bool closing = false;
    std::thread writer{};
};

// Hands the filled block over for writing and gives the converter the next
// free one, waiting only when every block is full. After a failure the
// stream takes bytes and drops them.
void hand_over(output_stream& out);

// Room for n more bytes (n at most a block's size): where they go. The
// caller writes them, then adds what it wrote to used.
inline char* room(output_stream& out, std::size_t n)
{
    if (out.size - out.used < n)
        hand_over(out);
    return out.data + out.used;
}

// Writes out everything the stream holds and waits until it is written.
void drain(output_stream& out);

// Drains the stream and ends its writer thread; gives whether every write
// went through.
bool finish(output_stream& out);
