#pragma once

#include "base/log.h"

namespace telvo {

// The log level bit an engine log level is written at.
LogMask::log_t utelvo_to_telvo_logmask(int engineLevel);

}  // namespace telvo
