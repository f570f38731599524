// The sink that hands every log record of the system to Python's `logging`.
#pragma once

namespace qn::py {

// Imports `logging`, installs the bridge as the process-wide sink and sets the threshold to
// Debug. Throws a native fault (PanicException at the import) when `logging` cannot be imported
// or a sink is already installed.
void install_logging_bridge();

}  // namespace qn::py
