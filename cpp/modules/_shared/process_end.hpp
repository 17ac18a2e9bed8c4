// Ending the process on purpose, as a session's stop does: os._exit, which skips the
// interpreter's exit handlers. What the package's modules remove in those handlers (decrypted
// model resources, set-up logs still waiting for their upload) is removed here first, and the
// standard streams are flushed, so nothing private outlives the process and no line is lost.
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::process_end {

// sys.stdout and sys.stderr flushed, before the process ends; a closed or broken stream is
// passed over.
void flush_standard_streams();

// The package's exit cleanups, then sys.stdout and sys.stderr flushed, then os._exit(status)
// of `os` (the module's own binding, so a stand-in is honoured). Returns only when that
// stand-in returns. A cleanup's or a stream's error (a closed stream, an interrupt) is passed
// over.
void end_process(pybind11::handle os, int status);

}  // namespace zyvra::process_end
