// The parallel path's converting threads and what they share: slices of the
// file, each read at its own offset, and the batches cut from them, each
// converted into the buffers of its round.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>

#include "batch_round.hpp"
#include "over_read.hpp"
#include "parallel_settings.hpp"
#include "worker_thread.hpp"

namespace linerec {

// A slice's life, round and round; each move is one function of the
// pipeline's, under its lock, that asserts the state it leaves.
enum class slice_state {
    free,     // no thread uses it: a converter may claim it for the next slice
    reading,  // its reader fills it and got, ends_input, read_failed, without the lock
    read,     // the slice is there, waiting for the slices before it to be cut
    cut,      // batches are cut from it; free again once the last of them is written out
};

// Slice k of the file is read into slot k % batches.
struct slice_slot {
    std::unique_ptr<char[]> memory;  // slice_buffer_size (over_read.hpp)
    char* bytes = nullptr;           // carry_room bytes in, what the slice before left over just before

    // Under the lock.
    slice_state state = slice_state::free;
    std::uint64_t index = std::numeric_limits<std::uint64_t>::max();  // since it was claimed
    // Written by the reader while reading, read by all once read.
    std::size_t got = 0;      // bytes of the slice
    bool ends_input = false;  // the end of the file, a Ctrl-Z or a failed read is in this slice
    bool read_failed = false;
};

// Batch j, cut from a slice, and its round of output are in slot j % batches.
struct batch_slot {
    std::unique_ptr<char[]> memory;  // round_layout (over_read.hpp)
    char* records = nullptr;
    char* echoes = nullptr;

    // Under the lock, from its cut until it is released.
    std::span<const char> batch{};
    bool ends_slice = false;  // its slice is free once it is released
    // The round is written by the batch's converter before it sets
    // converted, and read by others only once it is set.
    bool converted = false;
    round_result round;
};

// Whether one more converter joins, the calling thread finding the next
// round not yet converted: once the calling thread has taken as many rounds
// as there are converters running since the last one joined, so that the
// pool grows only while the wait goes on, and up to threads.
constexpr bool converter_may_join(std::size_t running, std::size_t threads, std::uint64_t rounds_since_last)
{
    return running < threads && rounds_since_last >= running;
}

// The threads of one conversion and the slots they share. The converters
// read slices of the file at their own offsets, several at a time; one at a
// time cuts the slices, in input order, into batches of at most max_pieces
// pieces (pieces_end), so that every batch converts into the buffers of its
// round whatever the input's shape, and any converter converts any batch.
// The calling thread takes the rounds in order and passes them on to the
// streams, which write them from the rounds' own buffers. One converter
// starts; another joins whenever the calling thread finds the next round
// not yet converted, up to settings.threads. The destructor stops and joins
// every thread, on every path.
class batch_pipeline {
public:
    // From the offset from of the file, where pieces start afresh.
    batch_pipeline(int fd, std::uint64_t from, const parallel_settings& settings, bool shared);
    ~batch_pipeline();
    batch_pipeline(const batch_pipeline&) = delete;
    batch_pipeline& operator=(const batch_pipeline&) = delete;

    // Starts the first converter, once the memory is there; false when no
    // memory or no converter could be had: nothing is read.
    bool start();

    // The next round in input order, with its buffers, or nullptr after the
    // last. Waiting for one, it adds a converter, at most one for each
    // round that those already running have converted since the last.
    const round_result* next_round(const char*& records, const char*& echoes);
    // The oldest round from next_round not yet released is written out: its
    // buffers may be used again.
    void release_round();
    // Nothing more is wanted: the threads stop after the work in hand.
    void stop();

    bool input_ended() const;
    bool read_failed() const;

    // How many converters run; for the calling thread, which adds them.
    std::size_t converters_running() const;

private:
    static constexpr std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max();

    void convert_batches();
    void read_next_slice(std::unique_lock<std::mutex>& guard);
    void cut_next_batch(std::unique_lock<std::mutex>& guard);
    void convert_next_batch(std::unique_lock<std::mutex>& guard);
    void read_slice(slice_slot& s) const;
    // The slice's moves.
    void claim_for_reading(slice_slot& s, std::uint64_t index);
    void finish_reading(slice_slot& s);
    void open_for_cutting(slice_slot& s, std::uint64_t index);
    void free_slice(slice_slot& s);

    slice_slot& slice(std::uint64_t k) { return slices_[k % settings_.batches]; }
    batch_slot& batch(std::uint64_t j) { return batches_[j % settings_.batches]; }
    bool can_read() const { return next_read_ <= end_slice_ && next_read_ < freed_ + settings_.batches; }
    bool can_cut()
    {
        return !cutting_ && cut_ < batches_end_ && cut_ < released_ + settings_.batches
               && (cut_from_ != cut_end_ || (slice(opened_).state == slice_state::read && slice(opened_).index == opened_));
    }
    bool can_convert() const { return claimed_ < cut_; }
    bool round_ready() const
    {
        return stopping_ || handing_ >= batches_end_ || (handing_ < cut_ && batches_[handing_ % settings_.batches].converted);
    }
    void add_converter(std::unique_lock<std::mutex>& guard);
    // Under the lock, after a change another thread may wait for.
    void changed();
    void check_counters() const;

    const int fd_;
    const std::uint64_t from_;
    const parallel_settings settings_;
    const bool shared_;
    // From the heap without exceptions: a memory limit leaves them out,
    // and one thread does the work.
    const std::unique_ptr<slice_slot[]> slices_;
    const std::unique_ptr<batch_slot[]> batches_;

    mutable std::mutex lock_;
    std::condition_variable work_, round_ready_;
    // Under the lock, each only ever growing, with
    //   freed_ <= opened_ <= next_read_ <= freed_ + batches
    //   released_ <= handing_ <= claimed_ <= cut_ <= released_ + batches
    // (check_counters() asserts them).
    std::uint64_t next_read_ = 0;  // the next slice to read
    std::uint64_t opened_ = 0;     // slices opened for cutting
    std::uint64_t freed_ = 0;      // slices free again, in order
    std::uint64_t cut_ = 0;        // batches cut
    std::uint64_t claimed_ = 0;    // batches claimed by converters
    std::uint64_t handing_ = 0;    // the batch whose round next_round gives
    std::uint64_t released_ = 0;   // batches whose round is released
    // Under the lock, once known.
    std::uint64_t end_slice_ = unknown;    // the first slice known to end the input
    std::uint64_t batches_end_ = unknown;  // the number of batches
    bool read_failed_ = false;
    bool stopping_ = false;
    // The cutter's, one thread at a time: the one that set cutting_, under
    // the lock, which others then leave them to.
    bool cutting_ = false;
    const char* cut_from_ = nullptr;  // what is left to cut of the slice opened last
    const char* cut_end_ = nullptr;
    char carry_[carry_room] = {};     // what the slice opened last leaves over
    std::size_t carry_size_ = 0;

    // The calling thread's.
    const std::unique_ptr<worker_thread[]> converters_;
    std::size_t started_ = 0;           // converters running
    std::uint64_t handed_at_start_ = 0; // handing_ when the last of them started
    bool memory_ = false;               // every slot has its buffers
};

} // namespace linerec
