// Which open files are one: what the system tells of each, and the rules
// that compare them. Implemented for each platform in file_identity_*.cpp.
#pragma once

#include <cstdint>
#include <cstring>

namespace linerec {

enum class file_kind { none, character_device, block_device, directory, regular, pipe_or_socket, unknown };

// What holds a file's bytes, as the kernel ties them (Linux): the block
// device its file system lies on, a partition's disk, the file or device
// behind a loop device, and so on down. A block device has volume 0 and its
// device number; a file, its volume and inode number.
struct file_holder {
    std::uint64_t volume = 0;
    std::uint64_t number = 0;
    bool behind_loop = false;  // a loop device's own backing file or device
};

// What an open descriptor is, as far as the system tells.
struct file_identity {
    file_kind kind = file_kind::unknown;
    bool identified = false;     // the file's volume and number were found
    bool volume_known = false;   // some systems leave the volume out
    std::uint64_t volume = 0;    // 0 for a block device: every node of it is one
    // The file's number on its volume: an inode number (in the first eight
    // bytes), a Windows file identifier, or a block device's device number.
    unsigned char number[16] = {};
    // One file may show two volumes (an overlay mount and its lower layer,
    // one disk through two drive letters): then these must agree too, unless
    // the file was seen to change meanwhile (look_again).
    std::uint64_t size = 0;
    std::int64_t modified = 0;   // in the system's finest unit
    bool still = true;           // no later look saw another size or time
    // Followed level by level, at most this deep: past any chain a system builds.
    static constexpr int most_holders = 16;
    file_holder holders[most_holders] = {};
    int holder_count = 0;
};

file_identity identify_file(int fd);

// Looks at the file at fd again, after the files it is to be compared with:
// one that grows meanwhile shows them another size or time than its first
// look did, and is no longer still.
inline void look_again(int fd, file_identity& id)
{
    const file_identity now = identify_file(fd);
    id.still = id.still && now.size == id.size && now.modified == id.modified;
}

// Whether b is among what holds a's bytes: a file on a volume that b's
// image holds, a loop device over b, a partition of b.
inline bool held_by(const file_identity& a, const file_identity& b)
{
    if (!b.identified || (b.kind != file_kind::regular && b.kind != file_kind::block_device))
        return false;
    std::uint64_t number = 0;
    std::memcpy(&number, b.number, sizeof number);
    for (int i = 0; i < a.holder_count; ++i)
        if (a.holders[i].volume == b.volume && a.holders[i].number == number)
            return true;
    return false;
}

// Two block devices with one file or device behind loop devices of theirs:
// two loop devices over one file, two partitions of one.
inline bool share_a_loop_backing(const file_identity& a, const file_identity& b)
{
    if (a.kind != file_kind::block_device || b.kind != file_kind::block_device)
        return false;
    for (int i = 0; i < a.holder_count; ++i)
        for (int j = 0; j < b.holder_count; ++j)
            if (a.holders[i].behind_loop && b.holders[j].behind_loop && a.holders[i].volume == b.holders[j].volume
                && a.holders[i].number == b.holders[j].number)
                return true;
    return false;
}

// Whether two open descriptors may be the same file or pipe, so that writing
// one would change the other. Character devices never are, nor a stream with
// nothing behind it; one that cannot be identified may be anything, except a
// pipe: it holds nothing a write could wipe, so it is the same as another
// only when its identifier shows it. One that holds the other's bytes at any
// level is the other. With the same number on two volumes, two files that
// were still and differ in size or time are two. Distinct files that agree
// in both, or one of which was changing, count as one: refusing them is the
// safe mistake. A birth time would not tell better: tmpfs gives files made in
// one clock tick one birth, a copy-up gives the overlay's file a new one, and
// wine gives the time of the last change.
inline bool may_be_same_file(const file_identity& a, const file_identity& b)
{
    using enum file_kind;
    if (a.kind == none || b.kind == none || a.kind == character_device || b.kind == character_device)
        return false;
    if ((a.kind == pipe_or_socket && !a.identified) || (b.kind == pipe_or_socket && !b.identified))
        return false;
    if (held_by(a, b) || held_by(b, a) || share_a_loop_backing(a, b))
        return true;
    if (a.kind != unknown && b.kind != unknown && a.kind != b.kind)
        return false;
    if (!a.identified || !b.identified)
        return true;
    if (std::memcmp(a.number, b.number, sizeof a.number) != 0)
        return false;
    if (!a.volume_known || !b.volume_known || a.volume == b.volume)
        return true;
    // A file that grows is read a moment apart through the two volumes: its
    // sizes and times differ then, and only stillness makes them tell.
    return !a.still || !b.still || (a.size == b.size && a.modified == b.modified);
}

// Whether two open files that no identifier ties are one file through two
// views (an overlay's merged name and a layer's, a loop device over one of
// them), as far as reading them tells; nothing is written. Regular files on
// two volumes are, and on Linux loop devices through the file behind them:
// when neither is empty and they agree in size and in their leading bytes
// (one read's worth), or when either changes in size or time while they are
// compared. A byte-for-byte copy on another volume counts as one: the safe
// mistake. An empty output never does: it holds nothing to lose. An output
// that cannot be read is judged by its size alone. To be called once the
// identifiers have found no tie.
bool look_like_one_file(int output, int input);

} // namespace linerec
