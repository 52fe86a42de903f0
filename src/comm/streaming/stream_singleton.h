#pragma once

#include "base/singleton.h"
#include "comm/streaming/stream_engine_host.h"

#include <map>
#include <memory>
#include <mutex>

namespace telvo {

// Finds the object that embeds an engine record. Holds only weak references: it never keeps a
// stream alive.
class StreamSingleton : public Singleton<StreamSingleton> {
public:
    // Files the host under the address of its record, replacing an earlier entry there.
    void add(const std::shared_ptr<StreamEngineHost>& host);
    std::shared_ptr<StreamEngineHost> getStream(const telvo_stream_s* record);
    void remove(const telvo_stream_s* record);

private:
    friend class Singleton<StreamSingleton>;
    StreamSingleton() = default;

    std::mutex mutex_;
    std::map<const telvo_stream_s*, std::weak_ptr<StreamEngineHost>> streams_;
};

}  // namespace telvo
