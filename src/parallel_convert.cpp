#include "parallel_convert.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "chunk.hpp"
#include "line_record.hpp"
#include "over_read.hpp"
#include "platform.hpp"
#include "worker_thread.hpp"

namespace linerec {

namespace {

constexpr std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t no_nul_yet = std::numeric_limits<std::size_t>::max();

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

// How far converting a block has come.
struct block_cursor {
    std::size_t begin = 0;
    std::size_t nul_at = no_nul_yet;  // as take_piece keeps it, once the first piece is taken
};

// What one round of converting a block gave: the first into the block's
// own buffers, the rest of a block that outgrew them straight into the
// streams (no bytes here).
struct round_result {
    conversion_result counts;
    std::size_t record_bytes = 0;  // with a shared stream, records and echo lines in turn
    std::size_t echo_bytes = 0;
    bool first = false;            // the block's first round
    bool last = false;             // the block is converted
    std::uint64_t records_end = 0; // into the streams: the records they were handed up to then
};

// The next max_pieces pieces of a block of whole pieces, or those left, as
// convert_lines converts them; piece_reach bytes past the block's end are
// readable. With shared, each record and then its echo line go to records.
round_result convert_round(std::span<const char> block, block_cursor& at, std::size_t max_pieces, char* records,
                           char* echoes, bool shared)
{
    if (at.nul_at == no_nul_yet)
        at.nul_at = first_nul(block.data(), 0, block.size());
    round_result r;
    r.first = at.begin == 0;
    char* record = records;
    char* echo = shared ? nullptr : echoes;
    while (at.begin < block.size() && r.counts.records < max_pieces) {
        const line_fields fields = piece_fields(take_piece(block.data(), at.begin, block.size(), at.nul_at), r.counts.cut);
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
    r.last = at.begin == block.size();
    return r;
}

// The rest of a block, as convert_lines converts it, into the streams.
round_result convert_into_streams(std::span<const char> block, block_cursor& at, output_stream& records,
                                  output_stream& echoes)
{
    round_result r;
    while (at.begin < block.size() && !records.failed()) {
        const line_fields fields = piece_fields(take_piece(block.data(), at.begin, block.size(), at.nul_at), r.counts.cut);
        fill_record(records.room(record_size), fields);
        records.wrote(record_size);
        echoes.wrote(format_echo(echoes.room(echo_reach), fields));
        ++r.counts.records;
    }
    r.last = true;
    return r;
}

// Copies whole lines into the stream, each of them at most longest bytes.
void put_lines(output_stream& out, const char* data, std::size_t size, std::size_t longest)
{
    assert(size == 0 || data[size - 1] == '\n');
    while (size != 0) {
        char* at = out.room(longest);
        std::size_t step = std::min(size, out.room_left());
        while (data[step - 1] != '\n')
            --step;
        std::memcpy(at, data, step);
        out.wrote(step);
        data += step;
        size -= step;
    }
}

// A moment's pause in a spin, where the processor has one.
inline void relax()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A chunk of the file, the block it ends, and the rounds of that block's
// output, in one allocation. Block i holds what block i - 1 left over,
// then chunk i up to where block_end cuts it.
struct block_slot {
    std::unique_ptr<char[]> memory;
    char* chunk = nullptr;    // carry_room bytes before it, block_size, piece_reach after
    char* records = nullptr;  // a round's records, then its echo lines
    char* echoes = nullptr;
    // Under the lock:
    bool read = false;        // chunk holds chunk_index's bytes
    std::uint64_t chunk_index = unknown;
    std::size_t got = 0;      // bytes of the chunk
    bool ends_input = false;  // the end of the file, a Ctrl-Z or a failed read is in this chunk
    bool read_failed = false;
    std::span<const char> block{};  // block chunk_index, once taken
    // The block's rounds, one or two, counted from 0 when it is taken:
    // converted, given out by next_round, released by release_round.
    std::uint64_t converted = 0;
    std::uint64_t handed = 0;
    std::uint64_t released = 0;
    round_result rounds[2];
    // The thread that had the streams for the block before goes on with
    // this one, putting its first round in first.
    bool taken_over = false;
    // Its converter waits here for the streams: no other wakes.
    std::condition_variable streams_lent;
    // Not under the lock: how far the block is converted, by its converter
    // and then by the thread that has the streams for its rest.
    block_cursor at;
};

// The threads of one conversion and the blocks they share. The converters
// read chunks of the file at their own offsets, several at a time, and take
// blocks in input order, where each is cut from what the one before left
// over and its chunk; the calling thread hands the rounds of output, in
// order, to the streams, which write them from the blocks' own buffers. A
// block of more pieces than its buffers hold lends its converter the
// streams once every round before its own is handed to them, for the rest
// of the block: no input outgrows a block's buffers, and its rest is
// converted as on one thread. The destructor stops and joins every thread,
// on every path.
class block_pipeline {
public:
    block_pipeline(int fd, const parallel_settings& settings, bool shared);
    ~block_pipeline();
    block_pipeline(const block_pipeline&) = delete;
    block_pipeline& operator=(const block_pipeline&) = delete;

    // Starts the converters, once the memory is there; false when no memory
    // or no converter could be had: nothing is read.
    bool start();

    // The next round of output in input order, or nullptr after the last.
    // in_streams: a first round the streams already have, or will have.
    const round_result* next_round(const char*& records, const char*& echoes, bool& in_streams);
    // The first round from next_round, handed over, is not its block's
    // last: its converter converts the rest into these streams, which no
    // other thread touches until the block's last round comes from
    // next_round. It may go on with the blocks after it that need them.
    void lend_streams(output_stream& records, output_stream& echoes);
    // The oldest round from next_round not yet released is written out: its
    // buffers may be used again.
    void release_round();
    // Nothing more is wanted: the threads stop after the work in hand.
    void stop();

    bool input_ended() const;
    bool read_failed() const;

private:
    void convert_blocks();
    bool take_block(std::uint64_t i);
    void read_chunk(block_slot& s, std::uint64_t index);
    block_slot& slot(std::uint64_t i) { return slots_[i % settings_.blocks]; }
    bool can_take() { return taken_ < blocks_end_ && slot(taken_).read && slot(taken_).chunk_index == taken_; }
    bool can_read() const { return next_read_ <= end_chunk_ && next_read_ < released_ + settings_.blocks; }
    template <class Ready>
    void wait(std::unique_lock<std::mutex>& guard, std::condition_variable& cv, Ready ready);
    // Under the lock, after a change another thread may wait for.
    void changed() { changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

    void convert_block(std::unique_lock<std::mutex>& guard, std::uint64_t i);
    void convert_rests(std::unique_lock<std::mutex>& guard, std::uint64_t i, bool first_handed);

    const int fd_;
    const parallel_settings settings_;
    const bool shared_;
    // From the heap without exceptions: a memory limit leaves them out,
    // and one thread does the work.
    const std::unique_ptr<block_slot[]> slots_;

    mutable std::mutex lock_;
    std::condition_variable work_, round_ready_;
    std::uint64_t next_read_ = 0;       // the next chunk to read
    std::uint64_t end_chunk_ = unknown; // the first chunk known to end the input
    std::uint64_t taken_ = 0;           // blocks taken by converters
    std::uint64_t blocks_end_ = unknown; // the number of blocks, once known
    std::uint64_t handing_ = 0;         // the block whose rounds next_round gives
    std::uint64_t released_ = 0;        // blocks whose last round is released
    // The blocks before lent_ have had the streams lent, by the calling
    // thread or by the converter that had them for the block before.
    std::uint64_t lent_ = 0;
    output_stream* lent_records_ = nullptr;  // set by the calling thread with lent_
    output_stream* lent_echoes_ = nullptr;
    char carry_[carry_room] = {};       // what the last block taken left over
    std::size_t carry_size_ = 0;
    bool read_failed_ = false;
    bool stopping_ = false;
    std::atomic<std::uint64_t> changes_{0}; // counts changes above, for a spin to watch

    const std::unique_ptr<worker_thread[]> converters_;
    bool memory_ = false;  // every slot has its buffers
};

block_pipeline::block_pipeline(int fd, const parallel_settings& settings, bool shared)
    : fd_(fd), settings_(settings), shared_(shared), slots_(new (std::nothrow) block_slot[settings.blocks]),
      converters_(new (std::nothrow) worker_thread[settings.threads])
{
    assert(settings.blocks >= 2 && settings.block_size > max_piece && settings.max_pieces >= 1);
    if (!slots_ || !converters_)
        return;
    const std::size_t record_space = record_size * settings.max_pieces;
    const std::size_t echo_space = max_echo_size * settings.max_pieces + echo_reach;
    for (std::size_t i = 0; i < settings.blocks; ++i) {
        block_slot& s = slots_[i];
        // Not zeroed: a page counts towards memory only once it is used.
        s.memory.reset(new (std::nothrow) char[carry_room + settings.block_size + piece_reach + record_space + echo_space]);
        if (!s.memory)
            return;
        s.chunk = s.memory.get() + carry_room;
        s.records = s.chunk + settings.block_size + piece_reach;
        s.echoes = s.records + record_space;
    }
    memory_ = true;
}

bool block_pipeline::start()
{
    // The converters hold the stop signals for good: only the records'
    // writer takes them, between its writes. Fewer threads than asked for
    // do the work as well.
    std::size_t started = 0;
    if (memory_)
        for (std::size_t i = 0; i < settings_.threads && converters_[i].start<block_pipeline, &block_pipeline::convert_blocks>(this); ++i)
            ++started;
    return started != 0;
}

// A thread that sleeps on a condition costs the one that changes it a
// wake-up, some microseconds of system time, perhaps on the thread that is
// the bottleneck; a short spin first lets most waits end without one.
template <class Ready>
void block_pipeline::wait(std::unique_lock<std::mutex>& guard, std::condition_variable& cv, Ready ready)
{
    if (ready())
        return;
    const std::uint64_t seen = changes_.load(std::memory_order_relaxed);
    guard.unlock();
    for (int i = 0; i < 2000 && changes_.load(std::memory_order_relaxed) == seen; ++i)
        relax();
    guard.lock();
    cv.wait(guard, ready);
}

block_pipeline::~block_pipeline()
{
    stop();
    if (converters_)
        for (std::size_t i = 0; i < settings_.threads; ++i)
            converters_[i].join();
}

void block_pipeline::stop()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        changed();
    }
    work_.notify_all();
    round_ready_.notify_all();
    if (slots_)
        for (std::size_t i = 0; i < settings_.blocks; ++i)
            slots_[i].streams_lent.notify_all();
}

bool block_pipeline::input_ended() const
{
    std::lock_guard guard(lock_);
    return released_ == blocks_end_;
}

bool block_pipeline::read_failed() const
{
    std::lock_guard guard(lock_);
    return read_failed_;
}

// Reads the chunk at its own offset, as a read from the start would have
// given it: up to the end of the file, a failed read or a Ctrl-Z.
void block_pipeline::read_chunk(block_slot& s, std::uint64_t index)
{
    const std::uint64_t offset = index * settings_.block_size;
    std::size_t got = 0;
    bool ended = false, failed = false;
    while (got < settings_.block_size) {
        const std::ptrdiff_t result = read_at(fd_, s.chunk + got, settings_.block_size - got, offset + got);
        if (result <= 0) {
            ended = true;
            failed = result < 0;
            break;
        }
        got += static_cast<std::size_t>(result);
    }
    // Reading from the start stops at a Ctrl-Z, before any failure after it.
    if (const std::size_t text = before_ctrl_z(s.chunk, got); text < got) {
        got = text;
        ended = true;
        failed = false;
    }
    s.got = got;
    s.ends_input = ended;
    s.read_failed = failed;
}

// Under the lock, in input order: block i is what block i - 1 left over and
// its chunk, cut where pieces start afresh. False when it is empty.
bool block_pipeline::take_block(std::uint64_t i)
{
    block_slot& s = slot(i);
    char* start = s.chunk - carry_size_;
    std::memcpy(start, carry_, carry_size_);
    const std::size_t size = carry_size_ + s.got;
    s.converted = s.handed = s.released = 0;
    s.taken_over = false;
    s.at = {};
    if (s.ends_input) {
        blocks_end_ = size == 0 ? i : i + 1;
        read_failed_ = s.read_failed;
    }
    if (size == 0)
        return false;
    const std::size_t end = block_end({start, size}, s.ends_input);
    carry_size_ = size - end;
    assert(carry_size_ <= carry_room);
    std::memcpy(carry_, start + end, carry_size_);
    s.block = {start, end};
    return true;
}

void block_pipeline::convert_blocks()
{
    std::unique_lock guard(lock_);
    for (;;) {
        wait(guard, work_, [&] { return stopping_ || can_take() || can_read() || taken_ >= blocks_end_; });
        if (stopping_ || (!can_take() && !can_read()))
            return;
        if (can_take()) {
            const std::uint64_t i = taken_++;
            const bool any = take_block(i);
            changed();
            if (can_take() || can_read())
                work_.notify_one();
            if (!any) {
                round_ready_.notify_one();
                continue;
            }
            convert_block(guard, i);
            if (stopping_)
                return;
        } else {
            const std::uint64_t k = next_read_++;
            block_slot& s = slot(k);
            s.read = false;
            s.chunk_index = k;
            if (can_read())
                work_.notify_one();
            guard.unlock();
            read_chunk(s, k);
            guard.lock();
            s.read = true;
            if (s.ends_input)
                end_chunk_ = std::min(end_chunk_, k);
            changed();
        }
    }
}

// Under the lock: converts block i's first round into its own buffers,
// then, if it needs more, the rest into the streams once they are lent,
// unless the thread that had them for the block before goes on with it.
void block_pipeline::convert_block(std::unique_lock<std::mutex>& guard, std::uint64_t i)
{
    block_slot& s = slot(i);
    guard.unlock();
    const round_result r = convert_round(s.block, s.at, settings_.max_pieces, s.records, s.echoes, shared_);
    guard.lock();
    s.rounds[s.converted++] = r;
    changed();
    if (i == handing_)
        round_ready_.notify_one();
    if (r.last)
        return;
    wait(guard, s.streams_lent, [&] { return stopping_ || lent_ > i; });
    // Once taken over, the block may be released and its slot hold another
    // before this thread wakes.
    if (!stopping_ && s.chunk_index == i && !s.taken_over)
        convert_rests(guard, i, true);
}

// Under the lock, with the streams lent for block i: converts its rest into
// them, and goes on with each next block whose first round is converted,
// handing that round over and converting the rest of one that needs it:
// no other thread wakes between blocks while the streams are lent. A block
// taken over shows its rounds to next_round once the streams have them.
void block_pipeline::convert_rests(std::unique_lock<std::mutex>& guard, std::uint64_t i, bool first_handed)
{
    output_stream& records = *lent_records_;
    output_stream& echoes = *lent_echoes_;
    for (;; ++i) {
        block_slot& s = slot(i);
        round_result& first = s.rounds[0];
        guard.unlock();
        if (!first_handed) {
            records.queue_in_place({s.records, first.record_bytes});
            if (!shared_)
                put_lines(echoes, s.echoes, first.echo_bytes, max_echo_size);
            first.records_end = records.queued();
        }
        round_result rest;
        if (!first.last) {
            rest = convert_into_streams(s.block, s.at, records, echoes);
            rest.records_end = records.queued();
        }
        guard.lock();
        s.converted = first.last ? 1 : 2;
        s.rounds[1] = rest;
        block_slot& next = slot(i + 1);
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
        first_handed = false;
    }
}

const round_result* block_pipeline::next_round(const char*& records, const char*& echoes, bool& in_streams)
{
    std::unique_lock guard(lock_);
    wait(guard, round_ready_, [&] {
        return stopping_ || handing_ >= blocks_end_ || slot(handing_).converted > slot(handing_).handed;
    });
    if (stopping_ || handing_ >= blocks_end_)
        return nullptr;
    block_slot& s = slot(handing_);
    const round_result& r = s.rounds[s.handed++];
    in_streams = r.first && lent_ > handing_;
    if (r.last)
        ++handing_;
    records = s.records;
    echoes = s.echoes;
    return &r;
}

void block_pipeline::lend_streams(output_stream& records, output_stream& echoes)
{
    block_slot* s;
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

void block_pipeline::release_round()
{
    bool last;
    {
        std::lock_guard guard(lock_);
        block_slot& s = slot(released_);
        assert(s.handed > s.released);
        last = s.rounds[s.released++].last;
        if (last) {
            s.read = false;
            ++released_;
        }
        changed();
    }
    // The slot can take a chunk again.
    if (last)
        work_.notify_one();
}

// A round whose records are in their stream's hands: where they end there.
struct handed_round {
    std::uint64_t records_end = 0;
};

// Rounds handed to the records' stream, which writes them from the blocks'
// own buffers: at most limit at a time, each released once the stream has
// settled it. Echo lines are copied into their stream, whose blocks are
// larger than a round's: a slow reader of them then holds up no round. The
// destructor waits for every round, so that no writer reads a buffer after
// the pipeline has gone.
class rounds_in_flight {
public:
    rounds_in_flight(block_pipeline& pipeline, output_stream& records, output_stream& echoes, std::size_t limit)
        : pipeline_(pipeline), records_(records), echoes_(echoes), shared_(&records == &echoes),
          rounds_(new (std::nothrow) handed_round[limit]), limit_(limit)
    {
        assert(limit >= 1);
    }
    ~rounds_in_flight() { wait_for_all(); }
    // False when its memory could not be had.
    bool ready() const { return rounds_ != nullptr; }
    rounds_in_flight(const rounds_in_flight&) = delete;
    rounds_in_flight& operator=(const rounds_in_flight&) = delete;

    // Makes room for one more round, releasing those the stream has
    // written, and waiting for the oldest while limit are in flight. Takes
    // no more from the streams than settled does, so that it may run while
    // they are lent.
    void make_room() { release(limit_ - 1); }

    // Waits until every round is written out, or dropped, and released.
    void wait_for_all() { release(0); }

    // With one stream for both, the round's records hold its echo lines.
    // The rounds that the streams have from a converter are only counted.
    void hand_over(const round_result& r, const char* record_bytes, const char* echo_bytes, bool in_streams)
    {
        assert(count_ < limit_);
        std::uint64_t records_end = r.records_end;
        if (r.first && !in_streams) {
            records_.queue_in_place({record_bytes, r.record_bytes});
            if (!shared_)
                put_lines(echoes_, echo_bytes, r.echo_bytes, max_echo_size);
            records_end = records_.queued();
        }
        rounds_[(first_ + count_++) % limit_] = {records_end};
    }

private:
    // Releases rounds in order until at most keep are in flight, and then
    // those already written.
    void release(std::size_t keep)
    {
        while (count_ != 0) {
            const handed_round& oldest = rounds_[first_];
            if (count_ <= keep && !records_.settled(oldest.records_end))
                return;
            records_.wait_until_settled(oldest.records_end);
            pipeline_.release_round();
            first_ = (first_ + 1) % limit_;
            --count_;
        }
    }

    block_pipeline& pipeline_;
    output_stream& records_;
    output_stream& echoes_;
    const bool shared_;
    const std::unique_ptr<handed_round[]> rounds_;  // a ring: count_ of them from first_
    const std::size_t limit_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

// Hands the rounds to the streams in input order, until the last or a
// failed record write; returns once every one is written or dropped.
void write_rounds(block_pipeline& pipeline, rounds_in_flight& handed, output_stream& records, output_stream& echoes,
                  conversion_result& counts)
{
    const char* record_bytes = nullptr;
    const char* echo_bytes = nullptr;
    bool in_streams = false;
    while (!records.failed()) {
        handed.make_room();
        const round_result* r = pipeline.next_round(record_bytes, echo_bytes, in_streams);
        if (!r)
            return;
        handed.hand_over(*r, record_bytes, echo_bytes, in_streams);
        counts.records += r->counts.records;
        counts.cut += r->counts.cut;
        if (!r->last && !in_streams)
            pipeline.lend_streams(records, echoes);
    }
    pipeline.stop();
}

} // namespace

parallel_settings program_settings()
{
    // From bench/run.py on 100 MB (docs/design.md): the gain stops at six to eight
    // converting threads, on short entries and long lines alike; twelve are
    // slower. 4,096 pieces hold a block of 64 KiB of short entries in one
    // round. Larger blocks gain on long lines only, for memory: 128 KiB
    // some ten percent for 8 MiB more.
    parallel_settings s;
    const std::size_t cpus = usable_cpus();
    s.threads = cpus < 2 ? 0 : std::min<std::size_t>(cpus, 8);
    s.block_size = 64 << 10;
    s.max_pieces = 4096;
    s.blocks = blocks_in_flight(s.threads);
    return s;
}

std::size_t blocks_in_flight(std::size_t threads)
{
    // Two for each thread, and enough that half of them, the rounds the
    // records' writer may hold, fill half its ring, which wakes it.
    return std::max<std::size_t>(2 * threads + 2, max_blocks + 2);
}

bool worth_converting_in_parallel(int fd, std::uint64_t min_input)
{
    return regular_file_size(fd) >= std::max<std::uint64_t>(min_input, 1);
}

std::size_t block_end(std::span<const char> bytes, bool input_ended)
{
    const std::size_t size = bytes.size();
    assert(size > 0 && (input_ended || size > max_piece));
    if (input_ended)
        return size;
    const std::size_t lf = last_line_feed(bytes.data(), size);
    const std::size_t line_start = lf == size ? 0 : lf + 1;
    // Whole pieces of the line, leaving at least one byte after them: it is
    // no LF, so no CR before it can start a CR LF pair.
    const std::size_t line_rest = size - line_start;
    const std::size_t end = line_start + (line_rest == 0 ? 0 : (line_rest - 1) / max_piece * max_piece);
    assert(end > 0 && size - end <= max_piece);
    return end;
}

conversion_result convert_in_parallel(text_input& in, output_stream& records, output_stream& echoes,
                                      const parallel_settings& settings)
{
    if (settings.threads == 0)
        return convert_lines(in, records, echoes);
    const bool shared = &records == &echoes;
    conversion_result counts;
    {
        block_pipeline pipeline(in.fd(), settings, shared);
        // Half the blocks in the streams' hands, so that the converters can
        // work ahead.
        rounds_in_flight handed(pipeline, records, echoes, std::max<std::size_t>(settings.blocks / 2, 1));
        if (handed.ready() && pipeline.start()) {
            write_rounds(pipeline, handed, records, echoes, counts);
            handed.wait_for_all();
            counts.input_ended = pipeline.input_ended();
            counts.read_failed = pipeline.read_failed();
            return counts;
        }
    }
    return convert_lines(in, records, echoes);
}

} // namespace linerec
