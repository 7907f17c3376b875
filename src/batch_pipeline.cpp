#include "batch_pipeline.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "batch_cut.hpp"
#include "platform.hpp"
#include "text_input.hpp"

namespace linerec {

batch_pipeline::batch_pipeline(int fd, std::uint64_t from, const parallel_settings& settings, bool shared)
    : fd_(fd), from_(from), settings_(settings), shared_(shared), slices_(new (std::nothrow) slice_slot[settings.batches]),
      batches_(new (std::nothrow) batch_slot[settings.batches]),
      converters_(new (std::nothrow) worker_thread[settings.threads])
{
    assert(settings.batches >= 2 && settings.slice_size > max_piece && settings.max_pieces >= 1);
    if (!slices_ || !batches_ || !converters_)
        return;
    const round_layout round = layout_of_round(settings.max_pieces);
    for (std::size_t i = 0; i < settings.batches; ++i) {
        // Not zeroed: a page counts towards memory only once it is used.
        slice_slot& s = slices_[i];
        s.memory.reset(new (std::nothrow) char[slice_buffer_size(settings.slice_size)]);
        batch_slot& b = batches_[i];
        b.memory.reset(new (std::nothrow) char[round.size]);
        if (!s.memory || !b.memory)
            return;
        s.bytes = s.memory.get() + carry_room;
        b.records = b.memory.get();
        b.echoes = b.memory.get() + round.echoes;
    }
    memory_ = true;
}

std::size_t batch_pipeline::converters_running() const
{
    std::size_t running = 0;
    for (std::size_t i = 0; memory_ && i < settings_.threads; ++i)
        running += converters_[i].running() ? 1 : 0;
    return running;
}

bool batch_pipeline::start()
{
    // Each converter holds the stop signals from its start (worker_thread).
    if (memory_ && settings_.threads != 0 && converters_[0].start<batch_pipeline, &batch_pipeline::convert_batches>(this))
        started_ = 1;
    return started_ != 0;
}

// Fewer converters than asked for do the work as well: one that cannot
// start is not asked for again.
void batch_pipeline::add_converter(std::unique_lock<std::mutex>& guard)
{
    if (!converter_may_join(started_, settings_.threads, handing_ - handed_at_start_))
        return;
    handed_at_start_ = handing_;
    guard.unlock();
    if (converters_[started_].start<batch_pipeline, &batch_pipeline::convert_batches>(this))
        ++started_;
    else
        started_ = settings_.threads;
    guard.lock();
}

batch_pipeline::~batch_pipeline()
{
    stop();
    if (converters_)
        for (std::size_t i = 0; i < settings_.threads; ++i)
            converters_[i].join();
}

void batch_pipeline::check_counters() const
{
    const std::uint64_t n = settings_.batches;
    assert(freed_ <= opened_ && opened_ <= next_read_ && next_read_ <= freed_ + n);
    assert(released_ <= handing_ && handing_ <= claimed_ && claimed_ <= cut_ && cut_ <= released_ + n);
    (void)n;
}

void batch_pipeline::changed()
{
    check_counters();
}

void batch_pipeline::stop()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        changed();
    }
    work_.notify_all();
    round_ready_.notify_all();
}

bool batch_pipeline::input_ended() const
{
    std::lock_guard guard(lock_);
    return released_ == batches_end_;
}

bool batch_pipeline::read_failed() const
{
    std::lock_guard guard(lock_);
    return read_failed_;
}

void batch_pipeline::claim_for_reading(slice_slot& s, std::uint64_t index)
{
    assert(s.state == slice_state::free);
    s.state = slice_state::reading;
    s.index = index;
}

void batch_pipeline::finish_reading(slice_slot& s)
{
    assert(s.state == slice_state::reading);
    s.state = slice_state::read;
    if (s.ends_input)
        end_slice_ = std::min(end_slice_, s.index);
}

void batch_pipeline::open_for_cutting(slice_slot& s, [[maybe_unused]] std::uint64_t index)
{
    assert(s.state == slice_state::read && s.index == index);
    s.state = slice_state::cut;
}

void batch_pipeline::free_slice(slice_slot& s)
{
    assert(s.state == slice_state::cut);
    s.state = slice_state::free;
}

// Reads the slice at its own offset, as a read from the start would have
// given it: up to the end of the file, a failed read or a Ctrl-Z.
void batch_pipeline::read_slice(slice_slot& s) const
{
    const std::uint64_t offset = from_ + s.index * settings_.slice_size;
    std::size_t got = 0;
    bool ended = false, failed = false;
    while (got < settings_.slice_size) {
        const std::ptrdiff_t result = read_at(fd_, s.bytes + got, settings_.slice_size - got, offset + got);
        if (result <= 0) {
            ended = true;
            failed = result < 0;
            break;
        }
        got += static_cast<std::size_t>(result);
    }
    // Reading from the start stops at a Ctrl-Z, before any failure after it.
    if (const std::size_t text = before_ctrl_z(s.bytes, got); text < got) {
        got = text;
        ended = true;
        failed = false;
    }
    s.got = got;
    s.ends_input = ended;
    s.read_failed = failed;
}

// Each converting thread: cuts the next batch when it can, one thread at a
// time, else converts the next batch cut, else reads the next slice a slot
// is free for, until every batch is converted.
void batch_pipeline::convert_batches()
{
    std::unique_lock guard(lock_);
    for (;;) {
        work_.wait(guard,
                   [&] { return stopping_ || claimed_ >= batches_end_ || can_cut() || can_convert() || can_read(); });
        if (stopping_ || claimed_ >= batches_end_)
            return;
        if (can_cut())
            cut_next_batch(guard);
        else if (can_convert())
            convert_next_batch(guard);
        else
            read_next_slice(guard);
    }
}

void batch_pipeline::read_next_slice(std::unique_lock<std::mutex>& guard)
{
    const std::uint64_t k = next_read_++;
    slice_slot& s = slice(k);
    claim_for_reading(s, k);
    if (can_read())
        work_.notify_one();
    guard.unlock();
    read_slice(s);
    guard.lock();
    finish_reading(s);
    changed();
}

// In input order: the next batch is the next max_pieces pieces of the slice
// opened last or, once that is all cut, of what it left over and the next
// slice, cut where pieces start afresh. Cut by one thread, without the lock.
void batch_pipeline::cut_next_batch(std::unique_lock<std::mutex>& guard)
{
    cutting_ = true;
    slice_slot* opening = nullptr;
    if (cut_from_ == cut_end_) {
        opening = &slice(opened_);
        open_for_cutting(*opening, opened_++);
    }
    changed();
    guard.unlock();
    if (opening) {
        char* start = opening->bytes - carry_size_;
        std::memcpy(start, carry_, carry_size_);
        const std::size_t size = carry_size_ + opening->got;
        const std::size_t end = size == 0 ? 0 : batch_end({start, size}, opening->ends_input);
        carry_size_ = size - end;
        assert(carry_size_ <= carry_room);
        std::memcpy(carry_, start + end, carry_size_);
        cut_from_ = start;
        cut_end_ = start + end;
    }
    const std::size_t size
        = cut_from_ == cut_end_ ? 0 : pieces_end({cut_from_, static_cast<std::size_t>(cut_end_ - cut_from_)}, settings_.max_pieces);
    guard.lock();
    cutting_ = false;
    // Only a slice that ends the input can be empty.
    const slice_slot& from = slice(opened_ - 1);
    if (size != 0) {
        batch_slot& b = batch(cut_++);
        b.batch = {cut_from_, size};
        cut_from_ += size;
        b.ends_slice = cut_from_ == cut_end_;
        b.converted = false;
    }
    if (from.ends_input && cut_from_ == cut_end_) {
        batches_end_ = cut_;
        read_failed_ = from.read_failed;
        round_ready_.notify_one();
    }
    changed();
    if (can_convert())
        work_.notify_one();
}

void batch_pipeline::convert_next_batch(std::unique_lock<std::mutex>& guard)
{
    const std::uint64_t j = claimed_++;
    batch_slot& b = batch(j);
    if (can_cut() || can_convert() || can_read())
        work_.notify_one();
    guard.unlock();
    const round_result r = convert_round(b.batch, settings_.max_pieces, b.records, b.echoes, shared_);
    guard.lock();
    b.round = r;
    b.converted = true;
    changed();
    if (j == handing_)
        round_ready_.notify_one();
}

const round_result* batch_pipeline::next_round(const char*& records, const char*& echoes)
{
    std::unique_lock guard(lock_);
    // Waiting for a round, the streams wait for the converters: they are
    // the slowest stage, and one more may shorten the wait.
    if (!round_ready())
        add_converter(guard);
    round_ready_.wait(guard, [&] { return round_ready(); });
    if (stopping_ || handing_ >= batches_end_)
        return nullptr;
    const batch_slot& b = batch(handing_++);
    records = b.records;
    echoes = b.echoes;
    check_counters();
    return &b.round;
}

void batch_pipeline::release_round()
{
    {
        std::lock_guard guard(lock_);
        batch_slot& b = batch(released_);
        assert(released_ < handing_ && b.converted);
        // Slices are freed in order, as their batches are.
        if (b.ends_slice)
            free_slice(slice(freed_++));
        ++released_;
        changed();
    }
    // A batch can be cut into its slot, or a slice read into one.
    work_.notify_one();
}

} // namespace linerec
