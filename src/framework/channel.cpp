/*
 * Anchors the channel interface by defining its virtual destructor out of line.
 */
#include "framework/channel.h"

#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

Channel::~Channel() = default;
