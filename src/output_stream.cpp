#include "output_stream.hpp"

#include <system_error>

#include "platform.hpp"

namespace linerec {

output_stream::output_stream(const settings& given)
    : s_(given), block_size_(given.space.size() / given.block_count), data_(given.space.data())
{
    assert(s_.block_count >= 1 && s_.block_count <= max_blocks);
    assert(block_size_ > 0);
}

output_stream::~output_stream()
{
    finish();
}

// Writes one block; after a failure cuts the file back to its last whole
// unit, before any stop can end the process.
bool output_stream::write_block(const char* data, std::size_t size)
{
    if (s_.records_on_disk)
        begin_record_write();
    const bool done = write_all(s_.fd, data, size) == size;
    if (!done && s_.unit != 0)
        trim_to_whole_units(s_.fd, s_.unit);
    if (s_.records_on_disk)
        end_record_write();
    return done;
}

// Waits until the records that a block of echo lines covers are written;
// false if they never will be.
bool output_stream::wait_for_records(std::uint64_t mark)
{
    if (!s_.echo_of)
        return true;
    output_stream& records = *s_.echo_of;
    std::unique_lock guard(records.lock_);
    // Records handed over below half a ring wake no writer by themselves.
    if (records.written_ < mark && records.full_ != 0)
        records.full_block_.notify_one();
    records.progress_.wait(guard, [&] { return records.written_ >= mark || records.failed(); });
    return records.written_ >= mark;
}

// The writer thread: the blocks in the order they were handed over. After a
// failure the rest are dropped, as the converter will learn at once. An echo
// line whose record failed is dropped, and so is every one after it.
void output_stream::write_blocks()
{
    // The records' writer is the one thread that takes stops, and only
    // between its writes; every other thread holds them.
    if (s_.records_on_disk)
        release_stop_signals();
    std::unique_lock guard(lock_);
    for (;;) {
        full_block_.wait(guard, [&] { return full_ != 0 || closing_; });
        if (full_ == 0)
            return;
        const std::size_t i = next_to_write_;
        const bool drop = failed();
        guard.unlock();
        const bool ok = !drop && wait_for_records(marks_[i]) && write_block(block_at(i), sizes_[i]);
        guard.lock();
        if (ok)
            written_ += sizes_[i];
        else
            failed_ = true;
        next_to_write_ = (i + 1) % s_.block_count;
        --full_;
        progress_.notify_all();
        // A waiting converter is woken when half the ring is free, not for
        // each block: a wake-up costs more than filling a block takes.
        if (full_ == 0 || full_ == s_.block_count / 2)
            free_block_.notify_one();
    }
}

void output_stream::start_writer()
{
    // Threads start with the stops held. Once records bound for a regular
    // file have a writer, the converter holds them for good, so that a stop
    // can reach the process only between two writes of records.
    hold_stop_signals();
    try {
        writer_ = std::thread(&output_stream::write_blocks, this);
    } catch (const std::system_error&) {
        // No thread to be had: the converter writes each block itself.
        no_thread_ = true;
    }
    const output_stream& records = s_.echo_of ? *s_.echo_of : *this;
    if (!records.s_.records_on_disk || !records.writer_.joinable())
        release_stop_signals();
}

// Hands the filled block over for writing and gives the converter the next
// free one, waiting only when every block is full. Echo lines wait for
// their records: those still being filled are handed over first wherever
// this stream would otherwise wait on them.
void output_stream::hand_over(bool may_start_writer)
{
    if (used_ == 0 || failed()) {
        used_ = 0;
        return;
    }
    output_stream* const records = s_.echo_of;
    const std::uint64_t mark = records ? records->handed_ + records->used_ : 0;
    const bool records_pending = records && records->handed_ < mark;
    handed_ += used_;
    if (may_start_writer && s_.block_count > 1 && !writer_.joinable() && !no_thread_)
        start_writer();
    if (!writer_.joinable()) {
        if (records_pending)
            records->hand_over(false);
        const bool ok = wait_for_records(mark) && write_block(data_, used_);
        {
            std::lock_guard guard(lock_);
            if (ok)
                written_ += used_;
            else
                failed_ = true;
        }
        progress_.notify_all();
        used_ = 0;
        return;
    }
    std::unique_lock guard(lock_);
    sizes_[filling_] = used_;
    marks_[filling_] = mark;
    ++full_;
    // A writer that has caught up is woken when half the ring is full;
    // write_out wakes it for the rest.
    if (2 * full_ >= s_.block_count)
        full_block_.notify_one();
    if (full_ == s_.block_count && records) {
        // About to wait on a writer that may wait on the records: they are
        // all handed over, and their writer is awake.
        guard.unlock();
        full_block_.notify_one();
        if (records_pending)
            records->hand_over(false);
        records->wake_writer();
        guard.lock();
    }
    free_block_.wait(guard, [&] { return full_ < s_.block_count; });
    filling_ = (filling_ + 1) % s_.block_count;
    data_ = block_at(filling_);
    used_ = 0;
}

void output_stream::wake_writer()
{
    std::lock_guard guard(lock_);
    if (full_ != 0)
        full_block_.notify_one();
}

void output_stream::write_out()
{
    if (s_.echo_of)
        s_.echo_of->write_out();
    hand_over(false);
    if (!writer_.joinable())
        return;
    std::unique_lock guard(lock_);
    // Blocks may wait for a writer not yet woken.
    full_block_.notify_one();
    free_block_.wait(guard, [&] { return full_ == 0; });
}

void output_stream::write_through(std::span<const char> bytes)
{
    write_out();
    if (bytes.empty() || failed())
        return;
    assert(s_.unit == 0 || bytes.size() % s_.unit == 0);
    // Its records are all written out by now, or failed.
    const std::uint64_t mark = s_.echo_of ? s_.echo_of->handed_ : 0;
    handed_ += bytes.size();
    const bool ok = wait_for_records(mark) && write_block(bytes.data(), bytes.size());
    {
        std::lock_guard guard(lock_);
        if (ok)
            written_ += bytes.size();
        else
            failed_ = true;
    }
    progress_.notify_all();
}

bool output_stream::finish()
{
    write_out();
    if (writer_.joinable()) {
        {
            std::lock_guard guard(lock_);
            closing_ = true;
        }
        full_block_.notify_one();
        writer_.join();
        if (s_.records_on_disk)
            release_stop_signals();
    }
    return !failed();
}

} // namespace linerec
