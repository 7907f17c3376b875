#include "batch_pipeline.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "batch_cut.hpp"
#include "platform.hpp"
#include "text_input.hpp"

namespace linerec {

namespace {

// A moment's pause in a spin, where the processor has one.
inline void relax()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

batch_pipeline::batch_pipeline(int fd, const parallel_settings& settings, bool shared)
    : fd_(fd), settings_(settings), shared_(shared), layout_(layout_of_slot(settings.slice_size, settings.max_pieces)),
      slots_(new (std::nothrow) batch_slot[settings.batches]), converters_(new (std::nothrow) worker_thread[settings.threads])
{
    assert(settings.batches >= 2 && settings.slice_size > max_piece && settings.max_pieces >= 1);
    if (!slots_ || !converters_)
        return;
    for (std::size_t i = 0; i < settings.batches; ++i) {
        batch_slot& s = slots_[i];
        // Not zeroed: a page counts towards memory only once it is used.
        s.memory.reset(new (std::nothrow) char[layout_.size]);
        if (!s.memory)
            return;
        s.slice = s.memory.get() + layout_.slice;
        s.records = s.memory.get() + layout_.records;
        s.echoes = s.memory.get() + layout_.echoes;
    }
    memory_ = true;
}

bool batch_pipeline::start()
{
    // Fewer threads than asked for do the work as well. Each holds the stop
    // signals from its start (worker_thread).
    std::size_t started = 0;
    if (memory_)
        for (std::size_t i = 0; i < settings_.threads && converters_[i].start<batch_pipeline, &batch_pipeline::convert_batches>(this); ++i)
            ++started;
    return started != 0;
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
    assert(released_ <= handing_ && handing_ <= taken_ && taken_ <= next_read_
           && next_read_ <= released_ + settings_.batches && lent_ <= taken_ + 1);
}

void batch_pipeline::changed()
{
    check_counters();
    changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// A thread that sleeps on a condition costs the one that changes it a
// wake-up, some microseconds of system time, perhaps on the thread that is
// the bottleneck; a short spin first lets most waits end without one. While
// a converter has the streams, the work comes at its pace: a spin would
// only take a processor from it and from the writers.
template <class Ready>
void batch_pipeline::wait(std::unique_lock<std::mutex>& guard, std::condition_variable& cv, Ready ready)
{
    if (ready())
        return;
    if (lent_ <= handing_) {
        const std::uint64_t seen = changes_.load(std::memory_order_relaxed);
        guard.unlock();
        for (int i = 0; i < 2000 && changes_.load(std::memory_order_relaxed) == seen; ++i)
            relax();
        guard.lock();
    }
    cv.wait(guard, ready);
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
    if (slots_)
        for (std::size_t i = 0; i < settings_.batches; ++i)
            slots_[i].streams_lent.notify_all();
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

void batch_pipeline::claim_for_reading(batch_slot& s, std::uint64_t index)
{
    assert(s.state == slot_state::free);
    s.state = slot_state::reading;
    s.slice_index = index;
}

void batch_pipeline::finish_reading(batch_slot& s)
{
    assert(s.state == slot_state::reading);
    s.state = slot_state::read;
    if (s.ends_input)
        end_slice_ = std::min(end_slice_, s.slice_index);
}

// In input order: batch i is what batch i - 1 left over and its slice, cut
// where pieces start afresh. False when it is empty.
bool batch_pipeline::take_batch(std::uint64_t i)
{
    batch_slot& s = slot(i);
    assert(s.state == slot_state::read && s.slice_index == i);
    s.state = slot_state::taken;
    char* start = s.slice - carry_size_;
    std::memcpy(start, carry_, carry_size_);
    const std::size_t size = carry_size_ + s.got;
    s.converted = s.handed = s.released = 0;
    s.taken_over = false;
    s.at = {};
    if (s.ends_input) {
        batches_end_ = size == 0 ? i : i + 1;
        read_failed_ = s.read_failed;
    }
    if (size == 0)
        return false;
    const std::size_t end = batch_end({start, size}, s.ends_input);
    carry_size_ = size - end;
    assert(carry_size_ <= carry_room);
    std::memcpy(carry_, start + end, carry_size_);
    s.batch = {start, end};
    return true;
}

void batch_pipeline::free_slot(batch_slot& s)
{
    assert(s.state == slot_state::taken && s.released == s.converted);
    s.state = slot_state::free;
}

// Reads the slice at its own offset, as a read from the start would have
// given it: up to the end of the file, a failed read or a Ctrl-Z.
void batch_pipeline::read_slice(batch_slot& s, std::uint64_t index) const
{
    const std::uint64_t offset = index * settings_.slice_size;
    std::size_t got = 0;
    bool ended = false, failed = false;
    while (got < settings_.slice_size) {
        const std::ptrdiff_t result = read_at(fd_, s.slice + got, settings_.slice_size - got, offset + got);
        if (result <= 0) {
            ended = true;
            failed = result < 0;
            break;
        }
        got += static_cast<std::size_t>(result);
    }
    // Reading from the start stops at a Ctrl-Z, before any failure after it.
    if (const std::size_t text = before_ctrl_z(s.slice, got); text < got) {
        got = text;
        ended = true;
        failed = false;
    }
    s.got = got;
    s.ends_input = ended;
    s.read_failed = failed;
}

// Each converting thread: takes the next batch when its slice is read,
// else reads the next slice a slot is free for, until the last batch.
void batch_pipeline::convert_batches()
{
    std::unique_lock guard(lock_);
    for (;;) {
        wait(guard, work_, [&] { return stopping_ || can_take() || can_read() || taken_ >= batches_end_; });
        if (stopping_ || (!can_take() && !can_read()))
            return;
        if (can_take()) {
            const std::uint64_t i = taken_++;
            const bool any = take_batch(i);
            changed();
            if (can_take() || can_read())
                work_.notify_one();
            if (!any) {
                round_ready_.notify_one();
                continue;
            }
            convert_batch(guard, i);
            if (stopping_)
                return;
        } else {
            const std::uint64_t k = next_read_++;
            batch_slot& s = slot(k);
            claim_for_reading(s, k);
            if (can_read())
                work_.notify_one();
            guard.unlock();
            read_slice(s, k);
            guard.lock();
            finish_reading(s);
            changed();
        }
    }
}

// Under the lock: converts batch i's first round into its slot's buffers,
// then, if it needs more, the rest into the streams once they are lent,
// unless the thread that had them for the batch before goes on with it.
void batch_pipeline::convert_batch(std::unique_lock<std::mutex>& guard, std::uint64_t i)
{
    batch_slot& s = slot(i);
    guard.unlock();
    const round_result r = convert_round(s.batch, s.at, settings_.max_pieces, s.records, s.echoes, shared_);
    guard.lock();
    s.rounds[s.converted++] = r;
    changed();
    if (i == handing_)
        round_ready_.notify_one();
    if (r.last)
        return;
    // The batches before it take long: no spin.
    s.streams_lent.wait(guard, [&] { return stopping_ || lent_ > i; });
    // Once taken over, the batch may be released and its slot hold another
    // before this thread wakes.
    if (!stopping_ && s.slice_index == i && !s.taken_over)
        convert_rests(guard, i, true);
}

// Under the lock, with the streams lent for batch i: converts its rest into
// them, and goes on with each next batch whose first round is converted,
// passing that round on and converting the rest of one that needs it: no
// other thread wakes between batches while the streams are lent. A batch
// taken over shows its rounds to next_round once the streams have them.
void batch_pipeline::convert_rests(std::unique_lock<std::mutex>& guard, std::uint64_t i, bool first_passed)
{
    output_stream& records = *lent_records_;
    output_stream& echoes = *lent_echoes_;
    for (;; ++i) {
        batch_slot& s = slot(i);
        round_result& first = s.rounds[0];
        guard.unlock();
        if (!first_passed)
            first.records_end = pass_to_streams(first, s.records, s.echoes, records, echoes);
        const round_result rest = first.last ? round_result{} : convert_rest(s.batch, s.at, records, echoes);
        guard.lock();
        s.converted = first.last ? 1 : 2;
        s.rounds[1] = rest;
        batch_slot& next = slot(i + 1);
        const bool go_on = !stopping_ && !records.failed() && i + 1 < taken_ && next.converted == 1;
        if (go_on) {
            lent_ = i + 2;
            next.converted = 0;
            next.taken_over = true;
            next.streams_lent.notify_one();
        }
        changed();
        if (i == handing_)
            round_ready_.notify_one();
        if (!go_on)
            break;
        first_passed = false;
    }
}

const round_result* batch_pipeline::next_round(const char*& records, const char*& echoes, bool& in_streams)
{
    std::unique_lock guard(lock_);
    wait(guard, round_ready_, [&] {
        return stopping_ || handing_ >= batches_end_ || slot(handing_).converted > slot(handing_).handed;
    });
    if (stopping_ || handing_ >= batches_end_)
        return nullptr;
    batch_slot& s = slot(handing_);
    assert(s.state == slot_state::taken && s.handed < s.converted);
    const round_result& r = s.rounds[s.handed++];
    in_streams = r.first && lent_ > handing_;
    if (r.last)
        ++handing_;
    records = s.records;
    echoes = s.echoes;
    check_counters();
    return &r;
}

void batch_pipeline::lend_streams(output_stream& records, output_stream& echoes)
{
    batch_slot* s;
    {
        std::lock_guard guard(lock_);
        lent_ = handing_ + 1;
        lent_records_ = &records;
        lent_echoes_ = &echoes;
        s = &slot(handing_);
        changed();
    }
    s->streams_lent.notify_one();
}

void batch_pipeline::convert_rest_here(output_stream& records, output_stream& echoes)
{
    std::unique_lock guard(lock_);
    const std::uint64_t i = handing_;
    batch_slot& s = slot(i);
    assert(s.state == slot_state::taken && s.converted == 1 && s.handed == 1);
    // Its converter, waiting for the streams, finds the batch taken over.
    lent_ = i + 1;
    s.taken_over = true;
    changed();
    s.streams_lent.notify_one();
    guard.unlock();
    const round_result rest = convert_rest(s.batch, s.at, records, echoes);
    guard.lock();
    s.rounds[1] = rest;
    s.converted = 2;
    changed();
}

void batch_pipeline::release_round()
{
    bool last;
    {
        std::lock_guard guard(lock_);
        batch_slot& s = slot(released_);
        assert(s.state == slot_state::taken && s.released < s.handed);
        last = s.rounds[s.released++].last;
        if (last) {
            free_slot(s);
            ++released_;
        }
        changed();
    }
    // The slot can take a slice again.
    if (last)
        work_.notify_one();
}

} // namespace linerec
