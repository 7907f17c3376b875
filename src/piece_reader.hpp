// The reader of pieces: reads a file in binary, into a large buffer, and
// delivers it piece by piece as the platform's text mode would, the same
// everywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace linerec {

// Longest piece, counting its line end as one byte: a longer line is
// delivered as several.
inline constexpr std::size_t max_piece = 81;

// Bytes that decide a piece: max_piece, and one more to tell whether a CR in
// the last place ends a CR LF pair.
inline constexpr std::size_t piece_window = max_piece + 1;

// Ends the input for good: neither it nor anything after it is delivered.
inline constexpr char ctrl_z = '\x1a';

// What is converted and not yet written: written out before a read that
// would wait for more input, so that it reaches its reader meanwhile. That
// reader may be the very process that writes this input.
class pending_output {
public:
    virtual void write_pending() = 0;

protected:
    ~pending_output() = default;
};

class piece_reader {
public:
    struct settings {
        int fd;
        std::span<char> buffer;            // at least min_buffer bytes; larger reads less often
        bool regular_file = false;         // no read waits for another process
        pending_output* pending = nullptr;  // written out before a read that would wait
    };

    explicit piece_reader(const settings& given);

    // The next piece: a line up to and including its line end, LF or CR LF
    // (one byte of the piece), but at most max_piece bytes; nothing from the
    // first Ctrl-Z on. A piece is delivered as soon as the input holds all
    // of it, with no wait for a full buffer. Gives the piece's text, the bytes
    // before its line end and before its first NUL, or nothing at the end of
    // the input. The text is valid until the next call, and piece_reach
    // bytes from its start can be read.
    std::optional<std::string_view> next_piece();

    // Who is to write out before a read waits, from now on.
    void set_pending(pending_output* pending) { s_.pending = pending; }

    bool ended() const { return ended_; }    // end of file, a read error or Ctrl-Z: nothing more is read
    bool failed() const { return failed_; }  // a read error

private:
    void refill();

    settings s_;
    std::size_t begin_ = 0;  // the next piece starts here
    std::size_t end_ = 0;    // bytes read end here, or at the first Ctrl-Z
    // A NUL's place, or end_: the first at or after begin_ while begin_ has
    // not passed it; searched again once it has.
    std::size_t nul_at_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    bool short_read_ = false;  // the last read got less than it asked for: the next may wait
};

} // namespace linerec
