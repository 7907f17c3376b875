#include "file_identity.hpp"
#include "platform.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace linerec {

namespace {

// The whole of a small file, or nothing.
std::string_view read_small_file(const char* name, std::span<char> into)
{
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const std::ptrdiff_t got = read_some(fd, into.data(), into.size());
    close(fd);
    return got > 0 ? std::string_view(into.data(), static_cast<std::size_t>(got)) : std::string_view{};
}

#ifdef __linux__
// What sysfs says of a block device, by its number: "" when it says nothing.
std::string_view block_device_file(dev_t device, const char* file, std::span<char> into)
{
    char name[96];
    std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/%s", major(device), minor(device), file);
    std::string_view text = read_small_file(name, into);
    while (text.ends_with('\n'))
        text.remove_suffix(1);
    return text;
}

bool is_block_device_number(dev_t device)
{
    char name[64];
    std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u", major(device), minor(device));
    return access(name, F_OK) == 0;
}

// A partition's whole disk.
bool disk_of_partition(dev_t device, dev_t& disk)
{
    char text[32];
    if (block_device_file(device, "partition", text).empty())
        return false;
    unsigned disk_major = 0, disk_minor = 0;
    const std::string_view number = block_device_file(device, "../dev", text);
    if (std::sscanf(std::string(number).c_str(), "%u:%u", &disk_major, &disk_minor) != 2)
        return false;
    disk = makedev(disk_major, disk_minor);
    return true;
}

// A node of a loop device, opened for reading by the name the kernel gives
// it, and only when that name leads to it; else -1.
int open_loop_node(dev_t device)
{
    char text[PATH_MAX];
    if (block_device_file(device, "loop/offset", text).empty())
        return -1;
    const std::string_view uevent = block_device_file(device, "uevent", text);
    const std::size_t at = uevent.find("DEVNAME=");
    if (at == std::string_view::npos)
        return -1;
    const std::string_view devname = uevent.substr(at + 8, uevent.find('\n', at) - at - 8);
    const std::string path = "/dev/" + std::string(devname);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device)) {
        close(fd);
        return -1;
    }
    return fd;
}

// What backs a loop device, asked on fd when it is one of the device or of a
// partition of it, else on a node of the device.
bool loop_status(dev_t device, int fd, loop_info64& loop)
{
    if (fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0)
        return true;
    const int node = open_loop_node(device);
    const bool told = node >= 0 && ioctl(node, LOOP_GET_STATUS64, &loop) == 0;
    if (node >= 0)
        close(node);
    return told;
}

bool add_holder(file_identity& id, std::uint64_t volume, std::uint64_t number, bool behind_loop)
{
    if (id.holder_count == file_identity::most_holders)
        return false;
    id.holders[id.holder_count++] = {volume, number, behind_loop};
    return true;
}

// Adds what holds the block device's bytes, level by level: a partition's
// disk; a loop device's backing file, and then that file's own volume, or
// the device its backing node names (even one whose node is gone). fd, if
// not -1, is open on the device.
void add_holders_of_device(file_identity& id, dev_t device, int fd)
{
    for (;;) {
        dev_t disk;
        loop_info64 loop;
        if (disk_of_partition(device, disk)) {
            if (!add_holder(id, 0, disk, false))
                return;
            device = disk;  // fd, on the partition, answers for its disk
        } else if (!loop_status(device, fd, loop)) {
            return;
        } else if (loop.lo_rdevice != 0) {
            if (!add_holder(id, 0, loop.lo_rdevice, true))
                return;
            device = static_cast<dev_t>(loop.lo_rdevice);
            fd = -1;
        } else {
            if (!add_holder(id, loop.lo_device, loop.lo_inode, true))
                return;
            device = static_cast<dev_t>(loop.lo_device);
            fd = -1;
            if (!is_block_device_number(device) || !add_holder(id, 0, device, false))
                return;
        }
    }
}
#endif

} // namespace

file_identity identify_file(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return {};
    file_identity id{S_ISCHR(st.st_mode)   ? file_kind::character_device
                     : S_ISBLK(st.st_mode) ? file_kind::block_device
                     : S_ISDIR(st.st_mode) ? file_kind::directory
                     : S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? file_kind::pipe_or_socket
                                                                    : file_kind::regular,
                     true, true, static_cast<std::uint64_t>(st.st_dev)};
    // As 64-bit numbers, as a loop device gives its backing file's.
    const std::uint64_t number = id.kind == file_kind::block_device ? st.st_rdev : st.st_ino;
    static_assert(sizeof number <= sizeof id.number);
    std::memcpy(id.number, &number, sizeof number);
    if (id.kind == file_kind::block_device)
        id.volume = 0;  // every node of one block device names it by the same number
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#ifdef __linux__
    if (id.kind == file_kind::block_device) {
        add_holders_of_device(id, st.st_rdev, fd);
    } else if (id.kind == file_kind::regular && is_block_device_number(st.st_dev) && add_holder(id, 0, st.st_dev, false)) {
        // A file on an image's file system lies in that image.
        add_holders_of_device(id, st.st_dev, -1);
    }
#endif
    return id;
}

namespace {

// What the bytes are compared through: a descriptor open for reading on the
// file, or on the file behind a loop device.
struct view {
    int fd = -1;
    bool own = false;  // opened here, closed after
};

// The same file opened again for reading, through its descriptor, not its
// name; -1 when it cannot be.
int reopen_for_reading(int fd)
{
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY)
        return fd;
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    const int again = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat was, now;
    if (again >= 0
        && (fstat(fd, &was) != 0 || fstat(again, &now) != 0 || was.st_dev != now.st_dev || was.st_ino != now.st_ino)) {
        close(again);
        return -1;
    }
    return again;
}

// A loop device's bytes, from its first, are those of the file at the end of
// its chain (through nodes of other loop devices), when each level starts at
// its backing's first byte: that file, opened by the name the kernel shows,
// when the name still leads to it. Else the device itself.
view view_of(int fd)
{
    // Never a pipe, socket or terminal: opened again, it would take the
    // other end's place for a moment.
    struct stat st;
    if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)))
        return {};
    view v{reopen_for_reading(fd)};
    v.own = v.fd >= 0 && v.fd != fd;
#ifdef __linux__
    if (!S_ISBLK(st.st_mode))
        return v;
    dev_t device = st.st_rdev;
    loop_info64 loop;
    int asked = fd;
    for (int depth = 0; depth < file_identity::most_holders; ++depth, asked = -1) {
        if (!loop_status(device, asked, loop) || loop.lo_offset != 0 || disk_of_partition(device, device))
            return v;
        if (loop.lo_rdevice == 0)
            break;
        device = static_cast<dev_t>(loop.lo_rdevice);
    }
    char path[PATH_MAX];
    const std::string name(block_device_file(device, "loop/backing_file", path));
    struct stat behind;
    const int file = name.empty() ? -1 : open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0)
        return v;
    if (fstat(file, &behind) != 0 || static_cast<std::uint64_t>(behind.st_dev) != loop.lo_device
        || behind.st_ino != loop.lo_inode) {
        close(file);
        return v;
    }
    if (v.own)
        close(v.fd);
    return {file, true};
#else
    return v;
#endif
}

// A file's size and times, as one look sees them.
struct look {
    bool seen = false;
    bool file_or_device = false;
    dev_t volume = 0;
    std::uint64_t size = 0;
    timespec modified{}, changed{};
};

look look_at(int fd)
{
    struct stat st;
    look l;
    if (fd < 0 || fstat(fd, &st) != 0)
        return l;
    l.seen = true;
    l.file_or_device = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
    l.volume = st.st_dev;
    l.size = static_cast<std::uint64_t>(st.st_size);
#if defined(__linux__) && defined(BLKGETSIZE64)
    std::uint64_t device_size = 0;
    if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &device_size) == 0)
        l.size = device_size;
#endif
    l.modified = st.st_mtim;
    l.changed = st.st_ctim;
    return l;
}

bool same_look(const look& a, const look& b)
{
    const auto same_time = [](const timespec& x, const timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.seen == b.seen && a.size == b.size && same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

// Reads up to size bytes at offset, leaving the position as it is.
std::ptrdiff_t read_at(int fd, char* data, std::size_t size, std::uint64_t offset)
{
    for (;;) {
        const ssize_t got = pread(fd, data, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

constexpr std::size_t compared_bytes = 64 << 10;
char output_head[compared_bytes], input_head[compared_bytes];

} // namespace

bool look_like_one_file(int output, int input)
{
    const view out = view_of(output), in = view_of(input);
    // The output's size and times from its own descriptor when it cannot be read.
    const int out_looked = out.fd >= 0 ? out.fd : output;
    const look out_before = look_at(out_looked), in_before = look_at(in.fd);
    bool one = false;
    if (out_before.seen && in_before.seen && out_before.file_or_device && in_before.file_or_device
        && out_before.volume != in_before.volume && out_before.size != 0) {
        const std::ptrdiff_t out_got = out.fd >= 0 ? read_at(out.fd, output_head, compared_bytes, 0) : -1;
        const std::ptrdiff_t in_got = read_at(in.fd, input_head, compared_bytes, 0);
        const bool still = same_look(out_before, look_at(out_looked)) && same_look(in_before, look_at(in.fd));
        const bool bytes_agree = out.fd < 0
            || (out_got == in_got && in_got > 0
                && std::memcmp(output_head, input_head, static_cast<std::size_t>(in_got)) == 0);
        one = !still || (out_before.size == in_before.size && bytes_agree);
    }
    for (const view& v : {out, in})
        if (v.own)
            close(v.fd);
    return one;
}

} // namespace linerec
