// The parallel path's converting threads and the slots they share: each
// slot holds a slice of the file, read at its own offset, the batch cut
// from it and the first round of that batch's output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>

#include "batch_round.hpp"
#include "output_stream.hpp"
#include "over_read.hpp"
#include "parallel_settings.hpp"
#include "worker_thread.hpp"

namespace linerec {

// A slot's life, round and round; each move is one function of the
// pipeline's, under its lock, that asserts the state it leaves.
enum class slot_state {
    free,     // no thread uses it: a converter may claim it for the next slice
    reading,  // its reader fills the slice and got, ends_input, read_failed, without the lock
    read,     // the slice is there, waiting for the batches before it to be cut
    taken,    // its batch is cut: converted, passed on and released round by round
};

struct batch_slot {
    // Fixed once the pipeline is built: over_read.hpp's slot_layout.
    std::unique_ptr<char[]> memory;
    char* slice = nullptr;
    char* records = nullptr;
    char* echoes = nullptr;

    // Under the lock.
    slot_state state = slot_state::free;
    std::uint64_t slice_index = std::numeric_limits<std::uint64_t>::max();  // since it was claimed
    // Written by the reader while reading, read by all once read.
    std::size_t got = 0;      // bytes of the slice
    bool ends_input = false;  // the end of the file, a Ctrl-Z or a failed read is in this slice
    bool read_failed = false;
    // Once taken, under the lock: the batch, cut from what the batch before
    // left over and the slice.
    std::span<const char> batch{};
    // The batch's rounds, one or two: converted, given out by next_round,
    // released by release_round; under the lock, and
    // released <= handed <= converted <= 2. A round is written by the
    // thread that converts it before it raises converted, and read by
    // others only below converted.
    std::uint64_t converted = 0;
    std::uint64_t handed = 0;
    std::uint64_t released = 0;
    round_result rounds[2];
    // The thread that had the streams for the batch before goes on with
    // this one, passing its first round on first.
    bool taken_over = false;
    // Its converter waits here for the streams: no other wakes.
    std::condition_variable streams_lent;
    // Not under the lock: how far the batch is converted, by its converter,
    // then by the thread that has the streams for its rest.
    batch_cursor at;
};

// The threads of one conversion and the slots they share. The converters
// read slices of the file at their own offsets, several at a time, and take
// batches in input order, each cut from what the one before left over and
// its slice; the calling thread passes the rounds on, in order, to the
// streams, which write them from the slots' own buffers. A batch of more
// pieces than its buffers hold has the streams lent to its converter once
// every round before its own is passed on, for the rest of the batch: no
// input outgrows a slot's buffers, and its rest is converted as on one
// thread. The destructor stops and joins every thread, on every path.
class batch_pipeline {
public:
    batch_pipeline(int fd, const parallel_settings& settings, bool shared);
    ~batch_pipeline();
    batch_pipeline(const batch_pipeline&) = delete;
    batch_pipeline& operator=(const batch_pipeline&) = delete;

    // Starts the converters, once the memory is there; false when no memory
    // or no converter could be had: nothing is read.
    bool start();

    // The next round of output in input order, or nullptr after the last.
    // in_streams: a first round the streams already have, or will have.
    const round_result* next_round(const char*& records, const char*& echoes, bool& in_streams);
    // The first round from next_round, passed on, is not its batch's last:
    // its converter converts the rest into these streams, which no other
    // thread touches until the batch's last round comes from next_round. It
    // may go on with the batches after it.
    void lend_streams(output_stream& records, output_stream& echoes);
    // As lend_streams, but the calling thread converts that batch's rest
    // itself, into the streams, and its converter goes on with other work.
    void convert_rest_here(output_stream& records, output_stream& echoes);
    // The oldest round from next_round not yet released is written out: its
    // buffers may be used again.
    void release_round();
    // Nothing more is wanted: the threads stop after the work in hand.
    void stop();

    bool input_ended() const;
    bool read_failed() const;

private:
    static constexpr std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max();

    void convert_batches();
    // The slot's moves.
    void claim_for_reading(batch_slot& s, std::uint64_t index);
    void finish_reading(batch_slot& s);
    bool take_batch(std::uint64_t i);
    void free_slot(batch_slot& s);

    void read_slice(batch_slot& s, std::uint64_t index) const;
    void convert_batch(std::unique_lock<std::mutex>& guard, std::uint64_t i);
    void convert_rests(std::unique_lock<std::mutex>& guard, std::uint64_t i, bool first_passed);

    batch_slot& slot(std::uint64_t i) { return slots_[i % settings_.batches]; }
    bool can_take()
    {
        return taken_ < batches_end_ && slot(taken_).state == slot_state::read && slot(taken_).slice_index == taken_;
    }
    bool can_read() const { return next_read_ <= end_slice_ && next_read_ < released_ + settings_.batches; }
    template <class Ready>
    void wait(std::unique_lock<std::mutex>& guard, std::condition_variable& cv, Ready ready);
    // Under the lock, after a change another thread may wait for.
    void changed();
    void check_counters() const;

    const int fd_;
    const parallel_settings settings_;
    const bool shared_;
    const slot_layout layout_;
    // From the heap without exceptions: a memory limit leaves them out,
    // and one thread does the work.
    const std::unique_ptr<batch_slot[]> slots_;

    mutable std::mutex lock_;
    std::condition_variable work_, round_ready_;
    // Under the lock, each only ever growing, with
    //   released_ <= handing_ <= taken_ <= next_read_ <= released_ + batches
    // and lent_ <= taken_ + 1 (check_counters() asserts them).
    std::uint64_t next_read_ = 0;        // the next slice to read
    std::uint64_t taken_ = 0;            // batches taken by converters
    std::uint64_t handing_ = 0;          // the batch whose rounds next_round gives
    std::uint64_t released_ = 0;         // batches whose last round is released
    // The batches before lent_ have had the streams lent, by the calling
    // thread or by the converter that had them for the batch before.
    std::uint64_t lent_ = 0;
    // Under the lock, once known.
    std::uint64_t end_slice_ = unknown;   // the first slice known to end the input
    std::uint64_t batches_end_ = unknown; // the number of batches
    output_stream* lent_records_ = nullptr;  // set by the calling thread with lent_
    output_stream* lent_echoes_ = nullptr;
    char carry_[carry_room] = {};         // what the last batch taken left over
    std::size_t carry_size_ = 0;
    bool read_failed_ = false;
    bool stopping_ = false;
    std::atomic<std::uint64_t> changes_{0}; // counts changes above, for a spin to watch

    const std::unique_ptr<worker_thread[]> converters_;
    bool memory_ = false;  // every slot has its buffers
};

} // namespace linerec
