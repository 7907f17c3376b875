// What of the Windows platform layer its unit tests call directly, where
// wine cannot stage what the system itself would do.
#pragma once

#include <windows.h>

#include "file_identity.hpp"
#include "platform.hpp"

namespace linerec {

// The console events' handler (Ctrl-C, Ctrl-Break, the console closed,
// logoff, shutdown): ends the process with STATUS_CONTROL_C_EXIT, but
// never inside a write of records to a file (hold_stops_in_write ..
// release_stops_after_write).
BOOL WINAPI stop_run(DWORD event);

// A pipe's identity from what the system told of it (none: nothing).
// Windows gives its own pipes a zero identifier, which names no file: such
// a pipe is the same as no other.
file_identity identity_of_pipe(const FILE_ID_INFO* info);

} // namespace linerec
