#include "parallel_convert.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "line_record.hpp"
#include "platform.hpp"
#include "split_line.hpp"
#include "wide.hpp"

namespace linerec {

namespace {

constexpr char ctrl_z = '\x1a';

// LFs among 256 bytes: a byte of a chunk counts up to 16 of them.
std::size_t line_feeds_in_256(const char* at)
{
    chunk count{};
    for (int i = 0; i < 16; ++i)
        count -= reinterpret_cast<chunk>(load_chunk(at + 16 * i) == '\n');
    std::uint64_t halves[2];
    std::memcpy(halves, &count, sizeof halves);
    // Each half sums to at most 128: no carry leaves the top byte.
    auto sum = [](std::uint64_t half) { return static_cast<std::size_t>(half * 0x0101010101010101u >> 56); };
    return sum(halves[0]) + sum(halves[1]);
}

// Where the k-th LF (k from 1) is, or size when there are fewer.
std::size_t nth_line_feed(const char* data, std::size_t size, std::size_t k)
{
    assert(k >= 1);
    std::size_t at = 0, seen = 0;
    for (; size - at >= 256; at += 256) {
        const std::size_t here = line_feeds_in_256(data + at);
        if (seen + here >= k)
            break;
        seen += here;
    }
    for (; at < size; ++at)
        if (data[at] == '\n' && ++seen == k)
            return at;
    return size;
}

// Where the last LF is, or size when there is none.
std::size_t last_line_feed(const char* data, std::size_t size)
{
    std::size_t at = size;
    for (; at >= 16; at -= 16)
        if (const std::uint32_t lf = flag_bits(load_chunk(data + at - 16) == '\n'))
            return at - 16 + static_cast<std::size_t>(std::bit_width(lf)) - 1;
    while (at > 0)
        if (data[--at] == '\n')
            return at;
    return size;
}

// What converting a block gave.
struct block_result {
    conversion_counts counts;
    std::size_t record_bytes = 0;  // with a shared stream, echo lines and records in turn
    std::size_t echo_bytes = 0;
};

// Every piece of a block of whole pieces, as convert_lines converts them;
// piece_reach bytes past the block's end are readable. With shared, each
// record and then its echo line go to records.
block_result convert_block(std::span<const char> block, char* records, char* echoes, bool shared)
{
    block_result r;
    char* record = records;
    char* echo = shared ? nullptr : echoes;
    std::size_t begin = 0;
    const void* nul = std::memchr(block.data(), '\0', block.size());
    std::size_t nul_at = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - block.data()) : block.size();
    while (begin < block.size()) {
        line_fields fields = split_line(take_piece(block.data(), begin, block.size(), nul_at));
        r.counts.cut += cut_to_fields(fields);
        fill_record(record, fields);
        record += record_size;
        if (shared)
            record += format_echo(record, fields);
        else
            echo += format_echo(echo, fields);
        ++r.counts.records;
    }
    r.record_bytes = static_cast<std::size_t>(record - records);
    r.echo_bytes = shared ? 0 : static_cast<std::size_t>(echo - echoes);
    return r;
}

// How many bytes the stream takes before its next hand-over.
std::size_t space_left(const output_stream& out)
{
    return out.size - out.used;
}

// Copies whole records into the stream, so that each of its blocks holds
// whole records, as convert_lines leaves them.
void put_records(output_stream& out, const char* data, std::size_t size)
{
    assert(size % record_size == 0);
    while (size != 0) {
        char* at = room(out, record_size);
        const std::size_t step = std::min(size, space_left(out) / record_size * record_size);
        std::memcpy(at, data, step);
        out.used += step;
        data += step;
        size -= step;
    }
}

// Copies whole lines into the stream, each of them at most longest bytes.
void put_lines(output_stream& out, const char* data, std::size_t size, std::size_t longest)
{
    assert(size == 0 || data[size - 1] == '\n');
    while (size != 0) {
        char* at = room(out, longest);
        std::size_t step = std::min(size, space_left(out));
        while (data[step - 1] != '\n')
            --step;
        std::memcpy(at, data, step);
        out.used += step;
        data += step;
        size -= step;
    }
}

// A block of input and what it converts to, in one allocation.
struct block_slot {
    std::unique_ptr<char[]> memory;
    char* input = nullptr;    // block_size bytes, piece_reach more to read past them
    char* records = nullptr;  // records, then the echo lines
    char* echoes = nullptr;
    std::size_t size = 0;     // the block: whole pieces
    std::size_t read = 0;     // bytes read into input: the block, and the start of the next
    bool converted = false;   // under the lock
    block_result result;
};

// The threads of one conversion and the blocks they share: a reader cuts
// the input into blocks, the converters convert them, and the calling
// thread writes them out in order. The destructor stops and joins every
// thread, on every path.
class block_pipeline {
public:
    block_pipeline(int fd, const parallel_settings& settings, bool shared);
    ~block_pipeline();
    block_pipeline(const block_pipeline&) = delete;
    block_pipeline& operator=(const block_pipeline&) = delete;

    // False when no reader or no converter could be started: nothing is read.
    bool running() const { return reader_.joinable() && !converters_.empty(); }

    // The next block in input order, once converted, or nullptr after the last.
    block_slot* next_converted();
    // The block from next_converted is written out; its slot can be filled again.
    void release();
    // Nothing more is wanted: the threads stop after the blocks in hand.
    void stop();

    bool input_ended() const;
    bool read_failed() const;

private:
    void read_blocks();
    void convert_blocks();
    block_slot& slot(std::uint64_t i) { return slots_[i % slots_.size()]; }

    const int fd_;
    const parallel_settings settings_;
    const bool shared_;
    std::vector<block_slot> slots_;

    mutable std::mutex lock_;
    std::condition_variable slot_free_, block_filled_, block_converted_;
    std::uint64_t filled_ = 0;     // blocks the reader has made
    std::uint64_t taken_ = 0;      // blocks taken by converters
    std::uint64_t written_ = 0;    // blocks written out
    bool reading_done_ = false;    // no more blocks will be made
    bool input_ended_ = false;     // the input was read to its end
    bool read_failed_ = false;
    bool stopping_ = false;

    std::vector<std::thread> converters_;
    std::thread reader_;
};

block_pipeline::block_pipeline(int fd, const parallel_settings& settings, bool shared)
    : fd_(fd), settings_(settings), shared_(shared), slots_(settings.blocks)
{
    assert(settings.blocks >= 2 && settings.block_size > max_piece);
    assert(settings.max_pieces > settings.block_size / max_piece + 1);
    const std::size_t record_space = record_size * settings.max_pieces;
    // An echo line holds at most its piece's bytes, the arrow and the line end.
    const std::size_t echo_space =
        settings.block_size + (echo_arrow.size() + line_end.size()) * settings.max_pieces + echo_reach;
    for (block_slot& s : slots_) {
        // Not zeroed: a page counts towards memory only once it is used.
        s.memory.reset(new char[settings.block_size + piece_reach + record_space + echo_space]);
        s.input = s.memory.get();
        s.records = s.input + settings.block_size + piece_reach;
        s.echoes = s.records + record_space;
    }
    // Every thread starts with the stop signals held, so that only the
    // records' writer takes them, between its writes.
    const bool was_held = hold_stop_signals(true);
    try {
        for (std::size_t i = 0; i < settings.threads; ++i)
            converters_.emplace_back(&block_pipeline::convert_blocks, this);
        if (!converters_.empty())
            reader_ = std::thread(&block_pipeline::read_blocks, this);
    } catch (const std::system_error&) {
        // Fewer threads: those there are do the work, or none is done here.
    }
    hold_stop_signals(was_held);
}

block_pipeline::~block_pipeline()
{
    stop();
    if (reader_.joinable())
        reader_.join();
    for (std::thread& t : converters_)
        t.join();
}

void block_pipeline::stop()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    slot_free_.notify_all();
    block_filled_.notify_all();
    block_converted_.notify_all();
}

bool block_pipeline::input_ended() const
{
    std::lock_guard guard(lock_);
    return input_ended_;
}

bool block_pipeline::read_failed() const
{
    std::lock_guard guard(lock_);
    return read_failed_;
}

void block_pipeline::read_blocks()
{
    bool ended = false, failed = false;
    for (std::uint64_t i = 0;; ++i) {
        {
            std::unique_lock guard(lock_);
            slot_free_.wait(guard, [&] { return stopping_ || filled_ - written_ < slots_.size(); });
            if (stopping_)
                return;
        }
        block_slot& s = slot(i);
        // What the last block left over starts this one. The slot before is
        // not filled again before this one is.
        std::size_t got = 0;
        if (i > 0) {
            const block_slot& before = slot(i - 1);
            got = before.read - before.size;
            std::memmove(s.input, before.input + before.size, got);
        }
        while (!ended && got < settings_.block_size) {
            const std::ptrdiff_t result = read_some(fd_, s.input + got, settings_.block_size - got);
            if (result <= 0) {
                ended = true;
                failed = result < 0;
                break;
            }
            const auto n = static_cast<std::size_t>(result);
            if (const void* z = std::memchr(s.input + got, ctrl_z, n)) {
                got = static_cast<std::size_t>(static_cast<const char*>(z) - s.input);
                ended = true;
            } else {
                got += n;
            }
        }
        std::unique_lock guard(lock_);
        if (got == 0) {
            reading_done_ = input_ended_ = true;
            read_failed_ = failed;
            guard.unlock();
            block_converted_.notify_all();
            block_filled_.notify_all();
            return;
        }
        s.read = got;
        s.size = block_end({s.input, got}, ended, settings_.max_pieces);
        ++filled_;
        guard.unlock();
        block_filled_.notify_one();
    }
}

void block_pipeline::convert_blocks()
{
    std::unique_lock guard(lock_);
    for (;;) {
        block_filled_.wait(guard, [&] { return stopping_ || taken_ < filled_ || reading_done_; });
        if (stopping_ || taken_ == filled_)
            return;
        const std::uint64_t i = taken_++;
        block_slot& s = slot(i);
        guard.unlock();
        s.result = convert_block({s.input, s.size}, s.records, s.echoes, shared_);
        guard.lock();
        s.converted = true;
        if (i == written_)
            block_converted_.notify_one();
    }
}

block_slot* block_pipeline::next_converted()
{
    std::unique_lock guard(lock_);
    block_converted_.wait(guard, [&] {
        return stopping_ || slot(written_).converted || (reading_done_ && written_ == filled_);
    });
    if (stopping_ || !slot(written_).converted)
        return nullptr;
    return &slot(written_);
}

void block_pipeline::release()
{
    {
        std::lock_guard guard(lock_);
        slot(written_).converted = false;
        ++written_;
    }
    slot_free_.notify_one();
}

} // namespace

parallel_settings program_settings()
{
    // Measured on 100 MB: the gain stops at three or four converting threads,
    // where reading the input and copying the output out, each on one
    // thread, take as long as the converters. Blocks of 64 KiB keep a
    // block's records in the cache until they are copied out; larger ones
    // gain a little on long lines and lose more on short ones. A block of
    // 64 KiB of short entries holds some 3,700 pieces.
    parallel_settings s;
    const std::size_t cores = std::thread::hardware_concurrency();
    s.threads = cores < 2 ? 0 : std::min<std::size_t>(cores, 4);
    s.block_size = 64 << 10;
    s.max_pieces = 4096;
    s.blocks = 2 * s.threads + 2;
    return s;
}

bool worth_converting_in_parallel(int fd, std::uint64_t min_input)
{
    return regular_file_size(fd) >= std::max<std::uint64_t>(min_input, 1);
}

std::size_t block_end(std::span<const char> bytes, bool input_ended, std::size_t max_pieces)
{
    const std::size_t size = bytes.size();
    assert(size > 0 && (input_ended || size > max_piece));
    // A piece ends at each LF, and a piece without one is max_piece bytes,
    // or the last of the input: so many LFs, and no more, fit.
    assert(max_pieces > size / max_piece + 1);
    const std::size_t line_feeds = max_pieces - size / max_piece - 1;
    const std::size_t bound = nth_line_feed(bytes.data(), size, line_feeds);
    if (bound + 1 < size && std::memchr(bytes.data() + bound + 1, '\n', size - bound - 1))
        return bound + 1;
    if (input_ended)
        return size;
    const std::size_t lf = last_line_feed(bytes.data(), size);
    const std::size_t line_start = lf == size ? 0 : lf + 1;
    // Whole pieces of the line, leaving at least one byte after them: it is
    // no LF, so no CR before it can start a CR LF pair.
    const std::size_t line_rest = size - line_start;
    const std::size_t end = line_start + (line_rest == 0 ? 0 : (line_rest - 1) / max_piece * max_piece);
    assert(end > 0);
    return end;
}

conversion_counts convert_in_parallel(text_input& in, output_stream& records, output_stream& echoes,
                                      const parallel_settings& settings)
{
    const bool shared = &records == &echoes;
    conversion_counts counts;
    {
        block_pipeline pipeline(in.fd, settings, shared);
        if (pipeline.running()) {
            while (block_slot* s = pipeline.next_converted()) {
                const block_result& r = s->result;
                if (shared) {
                    put_lines(records, s->records, r.record_bytes, record_size + max_echo_size);
                } else {
                    put_records(records, s->records, r.record_bytes);
                    put_lines(echoes, s->echoes, r.echo_bytes, max_echo_size);
                }
                counts.records += r.counts.records;
                counts.cut += r.counts.cut;
                pipeline.release();
                if (records.failed) {
                    pipeline.stop();
                    break;
                }
            }
            in.ended = pipeline.input_ended();
            in.failed = pipeline.read_failed();
            return counts;
        }
    }
    return convert_lines(in, records, echoes);
}

} // namespace linerec
