#pragma once

// The outcome of stream reads and writes ("Stream errors": the engine's hint is the value) and the
// parameters a stream is opened with.

#include "utelvo/utelvo_stream.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>

namespace telvo {

class StreamCError : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

const boost::system::error_category* get_streamc_error_category();
boost::system::error_code make_error_code(utelvo_stream_hint hint);

struct FramingStreamConfig {
    uint16_t recvWindow = 0;
    uint16_t sendWindow = 0;
    uint16_t recvPacketSize = 0;
    uint16_t sendPacketSize = 0;
    uint16_t maxRetrans = 0;
    uint16_t timeoutMsec = 0;
    bool wsrf = false;
    bool sack = false;
};

std::ostream& operator<<(std::ostream& os, const FramingStreamConfig& cfg);

// Writes the configuration a stream asks for into its engine record, with the record's timing
// settings from the configuration store.
void initStreamConfig(telvo_stream_s& record, const FramingStreamConfig& cfg);

}  // namespace telvo
