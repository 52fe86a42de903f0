/*
 * Maps engine record addresses to their hosts under one mutex, from filing until removal.
 */
#include "comm/streaming/stream_singleton.h"

namespace telvo {

void StreamSingleton::add(const std::shared_ptr<StreamEngineHost>& host) {
    if (!host) return;
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[host->engineRecord()] = host;
}

std::shared_ptr<StreamEngineHost> StreamSingleton::getStream(const telvo_stream_s* record) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(record);
    // Also empty when the host's last owner has let go but its entry is not yet erased.
    return it == streams_.end() ? nullptr : it->second.lock();
}

// Call before the record's memory is freed; later, it could erase the entry of a new record at the
// same address.
void StreamSingleton::remove(const telvo_stream_s* record) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(record);
}

}  // namespace telvo
