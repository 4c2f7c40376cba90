#pragma once

namespace vela {

// How many processors this process may run on: its affinity on Linux, its processor group and
// affinity mask on Windows; never less than 1. The machine's count alone would put a process that is
// pinned to a few cores at many threads fighting over them.
int usableProcessors();

} // namespace vela
