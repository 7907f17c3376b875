#include "output_stream.hpp"

#include <system_error>

#include "platform.hpp"

namespace {

std::size_t block_size(const output_stream& out)
{
    return out.space.size() / out.block_count;
}

char* block_at(output_stream& out, std::size_t i)
{
    return out.space.data() + i * block_size(out);
}

// Writes one block; after a failure cuts the file back to its last whole
// unit, before any stop signal can end the process.
bool write_block(output_stream& out, const char* data, std::size_t size)
{
    if (out.carries_records)
        begin_record_write();
    const bool done = write_all(out.fd, data, size) == size;
    if (!done && out.unit != 0)
        cut_to_whole_units(out.fd, out.unit);
    if (out.carries_records)
        end_record_write();
    return done;
}

// What a block's write did to the stream, told to whoever waits on it.
void count_written(output_stream& out, std::size_t size, bool ok)
{
    {
        std::lock_guard guard(out.lock);
        out.written += ok ? size : 0;
        out.write_failed = out.write_failed || !ok;
    }
    out.progress.notify_all();
}

// Waits until the records that a block of echo lines covers are written;
// false if they never will be.
bool wait_for_records(const output_stream& out, std::uint64_t mark)
{
    if (!out.ahead)
        return true;
    output_stream& records = *out.ahead;
    std::unique_lock guard(records.lock);
    records.progress.wait(guard, [&] { return records.written >= mark || records.write_failed; });
    return records.written >= mark;
}

// The writer thread: the blocks in the order they were handed over. After a
// failure the rest are dropped, as the converter will learn at its next
// hand-over. An echo line whose record failed is dropped, and so is every
// one after it.
void write_blocks(output_stream& out)
{
    // The records' writer is the one thread that takes stop signals, and
    // only between its writes; every other thread holds them.
    if (out.carries_records)
        release_stop_signals();
    std::unique_lock guard(out.lock);
    for (;;) {
        out.full_block.wait(guard, [&] { return out.full != 0 || out.closing; });
        if (out.full == 0)
            return;
        const std::size_t i = out.next_to_write;
        const bool drop = out.write_failed;
        guard.unlock();
        const bool ok = drop || (wait_for_records(out, out.marks[i]) && write_block(out, block_at(out, i), out.sizes[i]));
        guard.lock();
        out.written += ok && !drop ? out.sizes[i] : 0;
        out.write_failed = out.write_failed || !ok;
        out.next_to_write = (i + 1) % out.block_count;
        --out.full;
        out.progress.notify_all();
        // A waiting converter is woken when half the ring is free, not for
        // each block: a wake-up costs more than filling a block takes.
        if (out.full == 0 || out.full == out.block_count / 2)
            out.free_block.notify_one();
    }
}

void start_writer(output_stream& out)
{
    // Threads start with the stop signals held. Once records bound for a
    // file have a writer, the converter holds them for good, so that a
    // signal can reach the process only between two writes of records.
    hold_stop_signals();
    try {
        out.writer = std::thread(write_blocks, std::ref(out));
    } catch (const std::system_error&) {
        // No thread to be had: the converter writes each block itself.
        out.no_thread = true;
    }
    const output_stream& records = out.ahead ? *out.ahead : out;
    if (!records.carries_records || !records.writer.joinable())
        release_stop_signals();
}

void pass_on(output_stream& out, bool may_start_writer)
{
    if (!out.data) {
        out.size = block_size(out);
        out.data = block_at(out, 0);
    }
    if (out.used == 0 || out.failed) {
        out.used = 0;
        return;
    }
    // Echo lines wait for their records: those still being filled are
    // handed over first wherever this stream would otherwise wait on them.
    const std::uint64_t mark = out.ahead ? out.ahead->handed + out.ahead->used : 0;
    out.handed += out.used;
    if (may_start_writer && out.block_count > 1 && !out.writer.joinable() && !out.no_thread)
        start_writer(out);
    if (!out.writer.joinable()) {
        if (out.ahead && out.ahead->handed < mark)
            pass_on(*out.ahead, false);
        const bool ok = wait_for_records(out, mark) && write_block(out, out.data, out.used);
        count_written(out, out.used, ok);
        out.failed = !ok;
        out.used = 0;
        return;
    }
    std::unique_lock guard(out.lock);
    out.sizes[out.filling] = out.used;
    out.marks[out.filling] = mark;
    ++out.full;
    // A writer that has caught up is woken when half the ring is full; drain
    // wakes it for the rest.
    if (2 * out.full >= out.block_count)
        out.full_block.notify_one();
    if (out.full == out.block_count && out.ahead && out.ahead->handed < mark) {
        guard.unlock();
        out.full_block.notify_one();
        pass_on(*out.ahead, false);
        guard.lock();
    }
    out.free_block.wait(guard, [&] { return out.full < out.block_count; });
    out.failed = out.write_failed;
    out.filling = (out.filling + 1) % out.block_count;
    out.data = block_at(out, out.filling);
    out.used = 0;
}

} // namespace

void hand_over(output_stream& out)
{
    pass_on(out, true);
}

void drain(output_stream& out)
{
    if (out.ahead)
        drain(*out.ahead);
    pass_on(out, false);
    if (!out.writer.joinable())
        return;
    std::unique_lock guard(out.lock);
    // Blocks may wait for a writer not yet woken.
    out.full_block.notify_one();
    out.free_block.wait(guard, [&] { return out.full == 0; });
    out.failed = out.write_failed;
}

bool finish(output_stream& out)
{
    drain(out);
    if (out.writer.joinable()) {
        {
            std::lock_guard guard(out.lock);
            out.closing = true;
        }
        out.full_block.notify_one();
        out.writer.join();
        if (out.carries_records)
            release_stop_signals();
    }
    return !out.failed;
}
