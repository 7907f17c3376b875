// The Windows handle behind a descriptor, as the platform files share it.
#pragma once

#include <io.h>
#include <windows.h>

namespace linerec {

inline HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

inline bool is_disk_file(int fd)
{
    return GetFileType(handle_of(fd)) == FILE_TYPE_DISK;
}

} // namespace linerec
