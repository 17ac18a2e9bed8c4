// StreamingFLow of zyvratoolkit.RawStream.rawstream: one recording session's acquisition side.
// It finds the headband, runs the link on its own thread, moves every queued packet into the
// session's recorder through the packet pump, publishes the five growing signal buffers as
// views of the recording, and ends the session (and the process) with every packet still
// queued recorded once. Without a headband it replays a stored recording instead.
//
// The class reads the names it uses from the module's namespace at call time (the link and
// recorder classes, the parameter table's rates, counts and save period, `time`,
// `threading`...), so the module must bind them before any instance is made.
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::rawstream {

// Defines StreamingFLow in m, and the module-wide lock that makes a session stop run once per
// process (`_stop_lock`, a threading.RLock: a stop that begins while another runs waits for
// the process to end; the session controller's stop takes the same lock before calling
// exit_signal_handler on its own thread).
void bind_streaming_flow(pybind11::module_& m);

}  // namespace zyvra::rawstream
