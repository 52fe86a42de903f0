#pragma once

#include "utelvo/utelvo_stream.h"

namespace telvo {

// The object that embeds one engine record and serves the engine's callbacks for it: building
// and sending packets, segment storage, the connection's reliability. The stream object is one.
class StreamEngineHost {
public:
    virtual ~StreamEngineHost() = default;
    virtual telvo_stream_s* engineRecord() = 0;
    virtual bool buildAndSendPacket(uint8_t type, uint32_t seq, const uint8_t* options, uint16_t optionsLength,
                                    const uint8_t* data, uint16_t size, const telvo_stream_sack_data* sack) = 0;
    virtual void accept() = 0;
    virtual void reset() = 0;
    virtual bool initBuffers() = 0;
    virtual bool isConnectionReliable() = 0;
};

}  // namespace telvo
