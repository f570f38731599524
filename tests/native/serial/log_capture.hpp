// The serial tests use the shared capturing sink.
#pragma once

#include "common/log_capture.hpp"

namespace qn::test {
using CapturedRecord = LogLine;
}  // namespace qn::test
