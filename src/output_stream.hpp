// An output of linerec's, records or echo lines, written through a small
// ring of fixed blocks.
//
// The converter fills one block while a writer thread beside it writes the
// ones before, in order; the thread starts only once a first block is full,
// so a small run makes none. The bytes and their order are what one thread
// writing each block in turn would give; after a failed write, what counts
// as written is at most what one thread would have written.
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "text_input.hpp"
#include "worker_thread.hpp"

namespace linerec {

inline constexpr std::size_t max_blocks = 8;

// Blocks queued that wake a writer that has caught up, when the converter is
// the slower side: half the ring.
constexpr std::size_t blocks_that_wake_writer(std::size_t block_count)
{
    return (block_count + 1) / 2;
}

class output_stream final : public wait_listener {
public:
    struct settings {
        int fd;
        std::span<char> space;        // split into block_count blocks
        std::size_t block_count = 1;  // 1 to max_blocks; with one there is no thread
        // What reaches the file comes in whole units of this many bytes:
        // after a failed write the file is cut back to its last whole one.
        // 0: never cut.
        std::size_t whole_units = 0;
        // Records bound for a regular file: a stop waits while they are
        // written, since a cut record would stay on disk.
        bool records_to_regular_file = false;
        // The records these lines echo: no line is written before its
        // record is, and none whose record failed.
        output_stream* echo_of = nullptr;
    };

    explicit output_stream(const settings& given);
    // Finishes: no path leaves the writer running.
    ~output_stream();
    output_stream(const output_stream&) = delete;
    output_stream& operator=(const output_stream&) = delete;

    // Room for n more bytes, n at most a block: where they go. The caller
    // writes them there, then says how many it wrote.
    char* room(std::size_t n)
    {
        assert(n <= block_size_);
        if (block_size_ - used_ < n)
            queue(true);
        return data_ + used_;
    }

    void wrote(std::size_t n)
    {
        assert(used_ + n <= block_size_);
        used_ += n;
    }

    // Writes out everything the stream holds, and the records it echoes
    // first, and waits until it is written.
    void write_out();
    void before_wait() override { write_out(); }

    // Bytes queued for writing so far.
    std::uint64_t queued() const { return queued_; }

    // Bytes queued or in the block being filled: what a block of the echo
    // lines of these records waits for, its mark.
    std::uint64_t filled() const { return queued_ + used_; }

    // Queues the block being filled, if it holds any bytes, without waiting
    // for a free one unless the ring is full.
    void queue_filled() { queue(false); }

    // Waits until the bytes up to mark are written, waking the writer for
    // blocks that have not woken it; false if they never will be.
    bool wait_until_written(std::uint64_t mark);

    // Writes out and ends the writer thread; gives whether every write went
    // through.
    bool finish();

    // A write failed: from then on the stream takes bytes and drops them.
    bool failed() const { return failed_.load(std::memory_order_relaxed); }

private:
    void queue(bool may_start_writer);
    void hand_to_writer(std::span<const char> block, std::uint64_t mark);
    void write_here(std::span<const char> block, std::uint64_t mark);
    // The echo's rule (output_stream.cpp).
    std::uint64_t records_mark() const;
    void let_records_through(std::uint64_t mark);
    void start_writer();
    void write_blocks();
    bool write_block(std::span<const char> block);
    // Under lock_: a write of size bytes went through, or failed; gives
    // whether the records' waiter is to be woken.
    bool count_write(bool ok, std::size_t size);
    bool wait_for_records(std::uint64_t mark);
    void wake_writer();
    char* block_at(std::size_t i) const { return s_.space.data() + i * block_size_; }

    const settings s_;
    const std::size_t block_size_;

    // The converter's side.
    char* data_;               // the block being filled, in the ring
    std::size_t used_ = 0;
    std::size_t filling_ = 0;  // its place in the ring
    std::uint64_t queued_ = 0; // bytes queued for writing so far
    bool no_thread_ = false;   // a writer could not be started: none is asked for again

    // Shared with the writer thread, under lock_.
    std::mutex lock_;
    std::condition_variable full_block_;        // a block is queued, or closing
    std::condition_variable free_block_;        // a block is written
    std::condition_variable progress_;          // written_ reached awaited_, or a write failed
    std::size_t next_to_write_ = 0;
    std::size_t full_ = 0;                      // queued and not yet written
    const char* datas_[max_blocks] = {};        // where each queued block starts
    std::size_t sizes_[max_blocks] = {};
    std::uint64_t marks_[max_blocks] = {};      // the bytes of echo_of each block waits for
    std::uint64_t written_ = 0;                 // bytes written, in whole writes of blocks
    std::uint64_t awaited_ = 0;                 // the mark the echo waits for; 0: none
    std::size_t wake_at_ = 1;                   // blocks queued that wake a writer that has caught up
    bool converter_waited_ = false;             // for a free block, since the writer last caught up
    bool closing_ = false;
    // Set under lock_, read by the converter without it.
    std::atomic<bool> failed_ = false;
    worker_thread writer_;
};

} // namespace linerec
