#pragma once

// The status of the C interface that an internal event code becomes.

namespace telvo {

// Profile, portal and e-mail codes have statuses of their own; every other code gives
// TELVO_FAILED (18), with an info line naming it (an error line for 0, which is no failure).
int mapErrorCodeToTelvoStatus(int eventCode);

}  // namespace telvo
