#pragma once

// The simulated device's stream services: the stream engine in the acceptor role on the device's
// framing, serving every stream opened towards it with one service chosen on the command line.
//   echo    sends back what it reads, and closes after the opener's end;
//   sink    reads and discards, counting the bytes, and closes after the opener's end;
//   source  sends N bytes of a known pattern, then closes (and reads to the opener's end);
//   tunnel  reads the tunnel command line, connects by TCP to the endpoint it names (on the
//           device's side) and forwards both ways, each direction ending on its own (half-close).

#include "comm/streaming/streamc_error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace telvo {

class Framing;
class StreamingInterface;

namespace device {

// refuse: the device has a stream manager but serves no streams, so that it answers every
// open with a reset.
enum class StreamService { echo, sink, source, refuse, tunnel };

struct StreamServiceOptions {
    StreamService service = StreamService::echo;
    uint64_t sourceBytes = 0;
    FramingStreamConfig config;
    // Called on an io thread each time a stream's service has ended and been released.
    std::function<void()> finished;
};

// "echo", "sink", "source:<bytes>", "tunnel"; false for anything else.
bool parseStreamService(const std::string& text, StreamServiceOptions& options);
// The parameters the device accepts streams with.
FramingStreamConfig defaultStreamConfig();
// Byte `offset` of what the source sends.
inline uint8_t sourcePatternByte(uint64_t offset) { return static_cast<uint8_t>(offset % 251); }

class DeviceStreams : public std::enable_shared_from_this<DeviceStreams> {
public:
    // Starts accepting streams on the framing's stream manager; needs the stream manager
    // installed (FramingStreamManagerImpl::install).
    static std::shared_ptr<DeviceStreams> serve(const std::shared_ptr<Framing>& framing,
                                                const StreamServiceOptions& options);

    uint64_t streamsAccepted() const { return accepted_.load(); }
    // Streams whose service has ended (closed or aborted) and been released.
    uint64_t streamsFinished() const { return finished_.load(); }
    uint64_t bytesReceived() const { return received_.load(); }
    uint64_t bytesSent() const { return sent_.load(); }

    // Tunnel streams whose TCP connect on the device's side failed or whose line was refused.
    uint64_t tunnelsRefused() const { return refused_.load(); }

private:
    class Session;
    class TunnelSession;
    explicit DeviceStreams(const StreamServiceOptions& options) : options_(options) {}
    void start(const std::shared_ptr<StreamingInterface>& stream);
    void startTunnel(const std::shared_ptr<StreamingInterface>& stream);
    void streamFinished();

    StreamServiceOptions options_;
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> finished_{0};
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> refused_{0};
};

// The endpoint a tunnel command line names: false for a line that is not one.
bool parseTunnelCommand(const std::string& line, std::string& host, int& port);

}  // namespace device
}  // namespace telvo
