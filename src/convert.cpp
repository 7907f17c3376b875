#include "convert.hpp"

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "line_record.hpp"
#include "over_read.hpp"
#include "platform.hpp"
#include "split_line.hpp"
#include "worker_thread.hpp"

namespace linerec {

namespace {

// One of the run's three turns: to convert, to write records and to write
// echo lines. Blocks are numbered in input order, and each turn passes from
// block to block in that order: block n has it once the n blocks before it
// have passed it on. So records reach their file in input order, the echo
// lines of a block follow its records, and one piece reader serves both
// workers. (A mutex and condition variable rather than an atomic wait, which
// missed its wakes under the Windows build's C++ library.)
class turn {
public:
    void wait_for(std::uint32_t block)
    {
        std::unique_lock guard(lock_);
        passed_on_.wait(guard, [&] { return passed_ == block || soon_ == block; });
        // Woken early: the pass is microseconds away, less than a wake takes.
        const auto give_up = std::chrono::steady_clock::now() + max_early;
        while (passed_ != block && std::chrono::steady_clock::now() < give_up) {
            guard.unlock();
            std::this_thread::yield();
            guard.lock();
        }
        passed_on_.wait(guard, [&] { return passed_ == block; });
    }

    // Wakes the next block's waiter ahead of the pass, so that it is up to
    // take the turn at once.
    void pass_soon()
    {
        {
            std::lock_guard guard(lock_);
            soon_ = passed_ + 1;
        }
        passed_on_.notify_all();
    }

    void pass()
    {
        {
            std::lock_guard guard(lock_);
            ++passed_;
        }
        passed_on_.notify_all();
    }

private:
    static constexpr std::chrono::microseconds max_early{50};
    std::uint32_t passed_ = 0;  // by this many blocks
    std::uint32_t soon_ = 0;    // the block whose turn comes soon
    std::mutex lock_;
    std::condition_variable passed_on_;
};

// Bytes of records written after the next worker is woken: into the page
// cache they take somewhat longer than a wake.
constexpr std::size_t wake_ahead = 64 << 10;

// What one worker has converted and not yet written.
struct block {
    block_space space;
    std::size_t records_used = 0;
    std::size_t echo_used = 0;
};

class run final : public pending_output {
public:
    run(piece_reader& in, const run_outputs& out, std::span<const block_space, 2> spaces)
        : in_(in), out_(out), blocks_{{spaces[0]}, {spaces[1]}}
    {
    }

    conversion_result go();
    void write_pending() override { write_block(*in_hand_, in_hand_number_, false); }

private:
    void work(block& b, std::uint32_t first, std::uint32_t step);
    void second_worker() { work(blocks_[1], 1, 2); }
    bool convert_block(block& b, std::uint32_t n);
    void write_block(block& b, std::uint32_t n, bool pass_turns);
    bool write_records(block& b, bool wake_next);
    void write_echo(block& b, bool records_written);

    piece_reader& in_;
    const run_outputs out_;
    block blocks_[2];
    turn converting_, writing_records_, writing_echo_;
    // The converting worker's, under its turn.
    conversion_result counts_;
    bool ended_ = false;  // the input ended, or records can no longer be written
    block* in_hand_ = nullptr;  // the block being converted
    std::uint32_t in_hand_number_ = 0;
    // Read without a turn: the next block's converter stops early.
    std::atomic<bool> records_failed_ = false, echo_failed_ = false;
    worker_thread second_;
};

// The first block is converted here; only a run that fills it, and whose
// writes take time, asks for a second worker. Stops that wait for records
// to be written need a thread of their own to take them, else one worker
// converts every block.
conversion_result run::go()
{
    in_.set_pending(this);
    const bool more = convert_block(blocks_[0], 0);
    const bool two = more && !out_.one_worker && (!out_.stops_wait_for_records || start_stop_thread())
        && second_.start<run, &run::second_worker>(this);
    const std::uint32_t step = two ? 2 : 1;
    converting_.pass();
    write_block(blocks_[0], 0, true);
    if (more)
        work(blocks_[0], step, step);
    second_.join();
    end_stop_thread();
    in_.set_pending(nullptr);
    counts_.read_failed = in_.failed();
    counts_.records_failed = records_failed_;
    counts_.echo_failed = echo_failed_;
    return counts_;
}

// Blocks first, first + step, ...: each converted in its turn, then written
// in its turns, while the other worker converts the next.
void run::work(block& b, std::uint32_t first, std::uint32_t step)
{
    for (std::uint32_t n = first;; n += step) {
        converting_.wait_for(n);
        if (ended_)
            return;
        const bool more = convert_block(b, n);
        converting_.pass();
        write_block(b, n, true);
        if (!more)
            return;
    }
}

// Converts pieces into b until it is full; false when the input has ended
// or records can no longer be written. With one output for both, each echo
// line goes into the records' room after its record. One call of each
// per-piece step, so that the compiler inlines them all, and the counts in
// locals: a member would be reloaded after every store into the block,
// which may alias it.
bool run::convert_block(block& b, std::uint32_t n)
{
    in_hand_ = &b;
    in_hand_number_ = n;
    const bool shared = out_.echo_fd < 0;
    const std::size_t record_room = shared ? record_size + echo_reach : record_size;
    const std::size_t echo_room = shared ? 0 : echo_reach;
    assert(b.space.records.size() >= record_room && b.space.echo.size() >= echo_room);
    std::size_t& echo_used = shared ? b.records_used : b.echo_used;
    char* const records = b.space.records.data();
    char* const echo = shared ? records : b.space.echo.data();
    const std::size_t records_full = b.space.records.size() - record_room;
    const std::size_t echo_full = b.space.echo.size() - echo_room;
    piece_reader& in = in_;
    std::uint64_t converted = 0, cut = 0;
    bool more = true;
    for (;;) {
        if (records_failed_.load(std::memory_order_relaxed)) {
            more = false;
            break;
        }
        if (b.records_used > records_full || b.echo_used > echo_full)
            break;
        const std::optional<std::string_view> text = in.next_piece();
        if (!text) {
            more = false;
            break;
        }
        line_fields fields = split_line(*text);
        cut += fit_to_record(fields);
        fill_record(records + b.records_used, fields);
        b.records_used += record_size;
        echo_used += format_echo(echo + echo_used, fields);
        ++converted;
    }
    counts_.records += converted;
    counts_.cut += cut;
    if (!more)
        ended_ = true;
    return more;
}

// Writes what b holds in block n's turns, records first, then echo lines;
// passing them on ends the block.
void run::write_block(block& b, std::uint32_t n, bool pass_turns)
{
    writing_records_.wait_for(n);
    const bool records_written = write_records(b, pass_turns && second_.running());
    if (pass_turns)
        writing_records_.pass();
    writing_echo_.wait_for(n);
    write_echo(b, records_written);
    if (pass_turns)
        writing_echo_.pass();
}

// After a failure nothing more is written, and the file is cut back to
// whole records before a stop can end the process. With wake_next, the
// last records go in a write of their own, after the next block's worker
// is woken: waking takes longer than the hand-over it would otherwise hold up.
bool run::write_records(block& b, bool wake_next)
{
    const std::size_t size = b.records_used;
    b.records_used = 0;
    if (records_failed_)
        return false;
    if (size == 0)
        return true;
    if (out_.stops_wait_for_records)
        hold_stops_in_write();
    const std::size_t last = wake_next && size > 2 * wake_ahead ? wake_ahead : 0;
    bool written = write_all(out_.records_fd, b.space.records.data(), size - last) == size - last;
    if (last != 0) {
        writing_records_.pass_soon();
        written = written && write_all(out_.records_fd, b.space.records.data() + size - last, last) == last;
    }
    if (!written && out_.whole_units != 0)
        trim_to_whole_units(out_.records_fd, out_.whole_units);
    if (out_.stops_wait_for_records)
        release_stops_after_write();
    if (!written)
        records_failed_ = true;
    return written;
}

// No echo line is written for a record that failed, nor any after it.
void run::write_echo(block& b, bool records_written)
{
    const std::size_t size = b.echo_used;
    b.echo_used = 0;
    if (size == 0 || !records_written || echo_failed_)
        return;
    if (write_all(out_.echo_fd, b.space.echo.data(), size) != size)
        echo_failed_ = true;
}

} // namespace

conversion_result convert_lines(piece_reader& in, const run_outputs& out, std::span<const block_space, 2> spaces)
{
    run r(in, out, spaces);
    return r.go();
}

} // namespace linerec
