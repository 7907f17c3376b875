#include "output_stream.hpp"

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

// Writes a block; after a failure cuts the file back to its last whole
// unit, before any stop can end the process.
bool output_stream::write_block(std::span<const char> block)
{
    if (s_.records_to_regular_file)
        begin_record_write();
    const bool done = write_all(s_.fd, block.data(), block.size()) == block.size();
    if (!done && s_.whole_units != 0)
        trim_to_whole_units(s_.fd, s_.whole_units);
    if (s_.records_to_regular_file)
        end_record_write();
    return done;
}

bool output_stream::count_write(bool ok, std::size_t size)
{
    if (ok)
        written_ += size;
    else
        failed_ = true;
    // A wake costs the writer more than a write of a block takes: the echo
    // is woken only once its records are written, or never will be.
    return awaited_ != 0 && (written_ >= awaited_ || !ok);
}

bool output_stream::wait_until_written(std::uint64_t mark)
{
    std::unique_lock guard(lock_);
    // A writer may wait for more blocks before it writes these.
    if (written_ < mark && full_ != 0)
        full_block_.notify_one();
    assert(awaited_ == 0);  // one echo stream waits, from one thread
    awaited_ = mark;
    progress_.wait(guard, [&] { return written_ >= mark || failed(); });
    awaited_ = 0;
    return written_ >= mark;
}

// Waits until the records that a block of echo lines covers are written;
// false if they never will be.
bool output_stream::wait_for_records(std::uint64_t mark)
{
    return !s_.echo_of || s_.echo_of->wait_until_written(mark);
}

// The writer thread: the blocks in the order they were queued. After a
// failure the rest are dropped, as the converter will learn at once. An
// echo line whose record failed is dropped, and so is every one after it.
void output_stream::write_blocks()
{
    // The records' writer is the one thread that takes stops, and only
    // between its writes; every other thread holds them.
    if (s_.records_to_regular_file)
        restore_start_mask();
    std::unique_lock guard(lock_);
    for (;;) {
        if (full_ == 0) {
            // Caught up. When the converter waited for this writer since it
            // last caught up, the next block wakes it: waiting for more would
            // leave the slower side idle. Else the converter is the slower, and
            // half a ring wakes it: a wake costs the converter more than a
            // block takes to write.
            wake_at_ = converter_waited_ ? 1 : blocks_that_wake_writer(s_.block_count);
            converter_waited_ = false;
        }
        full_block_.wait(guard, [&] { return full_ != 0 || closing_; });
        if (full_ == 0)
            return;
        // One block a write: the echo lines of a block wait only for its
        // records, and a block frees as soon as it is written, so the
        // converter and both writers keep going side by side.
        const std::size_t i = next_to_write_;
        const std::span<const char> block{datas_[i], sizes_[i]};
        const std::uint64_t mark = marks_[i];
        const bool drop = failed();
        guard.unlock();
        const bool ok = !drop && wait_for_records(mark) && write_block(block);
        guard.lock();
        if (count_write(ok, block.size()))
            progress_.notify_all();
        next_to_write_ = (i + 1) % s_.block_count;
        --full_;
        // A converter that waits for a free block is woken once half the
        // ring is free, not for each block: half a ring outlasts its wake.
        if (full_ <= s_.block_count / 2)
            free_block_.notify_one();
    }
}

void output_stream::start_writer()
{
    if (!writer_.start<output_stream, &output_stream::write_blocks>(this)) {
        // No thread to be had: the converter writes each block itself.
        no_thread_ = true;
        return;
    }
    // Once records bound for a regular file have a writer, the converter
    // holds the stops for good, so that a stop can reach the process only
    // between two writes of records.
    if (s_.records_to_regular_file)
        hold_stop_signals();
}

// Queues the filled block for writing: handed to the writer, or written
// here where there is none; then the converter has the next free block.
void output_stream::queue(bool may_start_writer)
{
    const std::span<const char> block{data_, used_};
    used_ = 0;
    if (block.empty() || failed())
        return;
    const std::uint64_t mark = records_mark();
    queued_ += block.size();
    if (may_start_writer && s_.block_count > 1 && !writer_.running() && !no_thread_)
        start_writer();
    if (writer_.running())
        hand_to_writer(block, mark);
    else
        write_here(block, mark);
}

// The echo's rule, in one place: a block of echo lines is written only once
// the records filled before it are (its mark, records_mark; the wait,
// wait_for_records), and whoever is about to wait where that wait may hold
// things up, a write here or a full ring of echo lines, first lets those
// records through: queued, and their writer awake. So the echo never runs
// ahead of its records, and the two rings never wait on each other.
// write_out writes the records out first for the same reason.
std::uint64_t output_stream::records_mark() const
{
    return s_.echo_of ? s_.echo_of->filled() : 0;
}

void output_stream::let_records_through(std::uint64_t mark)
{
    if (!s_.echo_of)
        return;
    if (s_.echo_of->queued() < mark)
        s_.echo_of->queue_filled();
    s_.echo_of->wake_writer();
}

void output_stream::write_here(std::span<const char> block, std::uint64_t mark)
{
    let_records_through(mark);
    const bool ok = wait_for_records(mark) && write_block(block);
    std::lock_guard guard(lock_);
    if (count_write(ok, block.size()))
        progress_.notify_all();
}

void output_stream::hand_to_writer(std::span<const char> block, std::uint64_t mark)
{
    std::unique_lock guard(lock_);
    datas_[filling_] = block.data();
    sizes_[filling_] = block.size();
    marks_[filling_] = mark;
    // A writer that has caught up is woken once wake_at_ blocks are queued,
    // at most half the ring, so a full ring has woken it; write_out wakes it
    // for the rest.
    if (++full_ >= wake_at_)
        full_block_.notify_one();
    if (full_ == s_.block_count) {
        // About to wait on a writer that may wait on the records.
        converter_waited_ = true;
        guard.unlock();
        let_records_through(mark);
        guard.lock();
        free_block_.wait(guard, [&] { return full_ < s_.block_count; });
    }
    filling_ = (filling_ + 1) % s_.block_count;
    data_ = block_at(filling_);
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
    queue(false);
    if (!writer_.running())
        return;
    std::unique_lock guard(lock_);
    full_block_.notify_one();  // blocks may wait for a writer not yet woken
    free_block_.wait(guard, [&] { return full_ == 0; });
}

bool output_stream::finish()
{
    write_out();
    if (writer_.running()) {
        {
            std::lock_guard guard(lock_);
            closing_ = true;
        }
        full_block_.notify_one();
        writer_.join();
        if (s_.records_to_regular_file)
            restore_start_mask();
    }
    return !failed();
}

} // namespace linerec
