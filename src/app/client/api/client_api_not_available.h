#pragma once

#include "telvo_client_api.h"

namespace telvo {

// The answer of an API operation whose machinery the library does not have yet: the status of a
// call before start-up, so that no caller takes it for success. Such operations write none of
// their out-parameters.
constexpr int kApiNotAvailable = TELVO_NOT_STARTED;

}  // namespace telvo
