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
    const bool was_held = out.carries_records && hold_stop_signals(true);
    const bool done = write_all(out.fd, data, size) == size;
    if (!done && out.unit != 0)
        cut_to_whole_units(out.fd, out.unit);
    if (out.carries_records)
        hold_stop_signals(was_held);
    return done;
}

// The writer thread: the blocks in the order they were handed over. After a
// failure the rest are dropped, as the converter will learn at its next
// hand-over.
void write_blocks(output_stream& out)
{
    // The records' writer is the one thread that takes stop signals, and
    // only between its writes; every other thread holds them.
    if (out.carries_records)
        hold_stop_signals(false);
    std::unique_lock guard(out.lock);
    for (;;) {
        out.full_block.wait(guard, [&] { return out.full != 0 || out.closing; });
        if (out.full == 0)
            return;
        const std::size_t i = out.next_to_write;
        const bool drop = out.write_failed;
        guard.unlock();
        const bool ok = drop || write_block(out, block_at(out, i), out.sizes[i]);
        guard.lock();
        out.write_failed = out.write_failed || !ok;
        out.next_to_write = (i + 1) % out.block_count;
        --out.full;
        // A waiting converter is woken when half the ring is free, not for
        // each block: a wake-up costs more than filling a block takes.
        if (out.full == 0 || out.full == out.block_count / 2)
            out.free_block.notify_one();
    }
}

void start_writer(output_stream& out)
{
    // The thread starts with the stop signals held. Once the records have a
    // writer, the converter holds them for good, so that a signal can reach
    // the process only between two writes of records.
    const bool was_held = hold_stop_signals(true);
    try {
        out.writer = std::thread(write_blocks, std::ref(out));
    } catch (const std::system_error&) {
        // No thread to be had: the converter writes each block itself.
    }
    if (!out.carries_records || !out.writer.joinable())
        hold_stop_signals(was_held);
}

void pass_on(output_stream& out, bool block_full)
{
    if (!out.data) {
        out.size = block_size(out);
        out.data = block_at(out, 0);
    }
    if (out.used == 0 || out.failed) {
        out.used = 0;
        return;
    }
    if (block_full && out.block_count > 1 && !out.writer.joinable())
        start_writer(out);
    if (!out.writer.joinable()) {
        out.failed = !write_block(out, out.data, out.used);
        out.used = 0;
        return;
    }
    std::unique_lock guard(out.lock);
    out.sizes[out.filling] = out.used;
    ++out.full;
    // A writer that has caught up is woken when half the ring is full; drain
    // wakes it for the rest.
    if (2 * out.full >= out.block_count)
        out.full_block.notify_one();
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
            hold_stop_signals(false);
    }
    return !out.failed;
}
