// The text-input layer: reads a file in binary, into a large buffer, and delivers
// it piece by piece as the platform's text mode would, the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Told before a read that would wait for more input, so that what is
// converted reaches its reader meanwhile: that may be the very process
// that writes this input.
class wait_listener {
public:
    virtual void before_wait() = 0;

protected:
    ~wait_listener() = default;
};

class text_input {
public:
    struct settings {
        int fd;
        std::span<char> buffer;            // at least min_buffer bytes; larger reads less often
        bool regular_file = false;         // no read waits for another process
        wait_listener* listener = nullptr;
    };

    explicit text_input(const settings& given);

    // The next piece: a line up to and including its line end, LF or CR LF
    // (one byte of the piece), but at most max_piece bytes; nothing from the
    // first Ctrl-Z on. A piece is delivered as soon as the input holds all
    // of it, with no wait for a full buffer. Gives the piece's text, the bytes
    // before its line end and before its first NUL, or nothing at the end of
    // the input. The text is valid until the next call, and piece_reach
    // bytes from its start can be read.
    std::optional<std::string_view> next_piece();

    bool ended() const { return ended_; }    // end of file, a read error or Ctrl-Z: nothing more is read
    bool failed() const { return failed_; }  // a read error
    int fd() const { return s_.fd; }
    bool regular_file() const { return s_.regular_file; }
    // Where in the input the next piece starts, while it has not ended:
    // pieces start afresh there, so a reader at that offset carries on.
    std::uint64_t offset() const { return read_ - (end_ - begin_); }

private:
    void refill();

    settings s_;
    std::size_t begin_ = 0;  // the next piece starts here
    std::size_t end_ = 0;    // bytes read end here, or at the first Ctrl-Z
    // A NUL's place, or end_: the first at or after begin_ while begin_ has
    // not passed it; searched again once it has.
    std::size_t nul_at_ = 0;
    std::uint64_t read_ = 0;  // bytes read from the input so far
    bool ended_ = false;
    bool failed_ = false;
    bool short_read_ = false;  // the last read got less than it asked for: the next may wait
};

// The piece rules on bytes in memory, for next_piece and for batches cut from
// a file: takes the piece at data + begin and moves begin past it. end is
// where the input ends, or at least piece_window bytes past begin;
// piece_reach bytes from begin must be readable. nul_at is a NUL's place or
// end, as next_piece keeps it: the first at or after begin while begin has
// not passed it, searched again once it has. Gives the piece's text, as
// next_piece does.
std::string_view take_piece(const char* data, std::size_t& begin, std::size_t end, std::size_t& nul_at);

// Where the bytes' text ends: at their first Ctrl-Z, or size without one.
std::size_t before_ctrl_z(const char* data, std::size_t size);

// Where the first NUL at or after from is, or end without one.
std::size_t first_nul(const char* data, std::size_t from, std::size_t end);

} // namespace linerec
