#pragma once

// One reliable byte stream from the application to a device, as the stream functions of the C
// interface hand it out. It runs over the session's cached connection to the device (the one
// device requests use, made by the same connect when there is none yet), opens a stream on that
// connection's framing, and offers blocking reads with a receive time-out, blocking writes that
// return once the stream engine has taken every byte, and a close with a bounded wait. Everything
// runs on the calling thread; only the engine's read and write completions run on an io thread.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace telvo {

class SessionInterface;
class StreamingInterface;
class UTelvoLink;
struct FramingStreamConfig;

class UTelvoStream {
public:
    enum UTelvoStreamError {
        UTELVO_STREAM_SUCCESS = 0,
        UTELVO_STREAM_FAILED = 1,
        UTELVO_STREAM_NO_CONNECTION = 2,
        UTELVO_STREAM_NOT_SUPPORTED = 3,
        UTELVO_STREAM_BUFFER_FULL = 4,
        UTELVO_STREAM_CLOSED = 5,
        UTELVO_STREAM_ABORTED = 6,
    };

    // What one read returns at most.
    static constexpr std::size_t kReadChunk = 1400;
    // How long an open waits for the connection's framing to settle on a path, and then for the
    // stream handshake.
    static constexpr unsigned kFramingSettleMs = 12500;
    static constexpr unsigned kOpenLimitMs = 8000;
    // How long close waits for the device to acknowledge our end before it aborts the stream.
    static constexpr unsigned kCloseLimitMs = 5000;

    UTelvoStream(std::shared_ptr<SessionInterface> session, std::string host);
    // Aborts a stream that was not closed (so that the device learns) and lets it go.
    ~UTelvoStream();
    UTelvoStream(const UTelvoStream&) = delete;
    UTelvoStream& operator=(const UTelvoStream&) = delete;

    // Once, before any other operation: 0, 1, 2 or 3.
    int open();
    // 0 with a buffer from the C allocator (possibly of 0 bytes, released with telvoFree) holding
    // at most kReadChunk bytes; or 1, 5, 6 with neither out argument written.
    int read(char** buffer, std::size_t* length);
    // 0 with the count written into the buffer (0 when the receive time-out passed without
    // data); or 1, 5, 6 with the count not written. Data already there is taken at once; else
    // the read sleeps until the engine reports data or the end, or the time-out passes.
    int readIntoBuf(char* buffer, std::size_t size, std::size_t* length);
    // 0 once the engine has taken every byte, 5 when it could not. Writes on one stream from
    // several threads run one after the other. With a send time-out other than -1 the bytes are
    // copied and a write returns 0 at the latest when the time-out has passed, the rest still
    // going out in order; a write that finds the rest of an earlier one still not taken when its
    // own time-out passes returns 4 (buffer full) and has taken nothing.
    int write(const char* data, std::size_t length);
    // Always 0. Returns once the device has acknowledged our end; the engine finishes the
    // orderly close (the device's end, the wait after it) on its own.
    int close();
    bool isOpen();
    // 0 with the kind of the framing that carries the stream (its framingType), 1 without a stream.
    int connectionType(int& kind);
    // Milliseconds: -1 waits without limit, 0 not at all. Any value is taken.
    int setReceiveTimeout(int milliseconds);
    // Milliseconds: -1 waits without limit, 0 and the other negatives not at all.
    int setSendTimeout(int milliseconds);

    // Waits for the connection's framing to settle, then opens a stream on it: 0 with an open
    // stream, 1 on failure.
    static int getStreamFromControlConnection(const std::shared_ptr<UTelvoLink>& connection,
                                              std::shared_ptr<StreamingInterface>& stream,
                                              const std::shared_ptr<FramingStreamConfig>& config);
    // Waits until the connection's framing has settled on a path, at most limitMs; false when it
    // has not (also when the connection closed meanwhile or has no framing of streams).
    static bool waitUntilSettled(const std::shared_ptr<UTelvoLink>& connection, unsigned limitMs);
    // Opens a stream on the connection without waiting: `opened` gets it, on an io thread, once it
    // is open, or empty once it ended before or was not open within the open limit (it is then
    // aborted and released). Returns the stream being opened, which the caller may abort;
    // empty, with `opened` never called, when none can be started.
    using Opened = std::function<void(const std::shared_ptr<StreamingInterface>&)>;
    static std::shared_ptr<StreamingInterface> openStream(const std::shared_ptr<UTelvoLink>& connection,
                                                          const FramingStreamConfig& config, Opened opened);

private:
    struct ReadState;
    struct ReadTicket;
    struct WriteState;
    struct WriteTicket;

    // Ends the stream at once and lets it go; a second call does nothing. With `linger` an
    // acknowledged orderly close is left to complete in the engine first.
    void finish(bool abort, bool linger = false);
    int writeTimed(const char* data, std::size_t length, int limitMs);
    // Hands the ticket's bytes from `offset` on to the engine, piece by piece.
    static void writePieces(const std::shared_ptr<StreamingInterface>& stream,
                            const std::shared_ptr<WriteTicket>& ticket, std::size_t offset);

    std::shared_ptr<StreamingInterface> stream_;
    std::shared_ptr<SessionInterface> session_;
    // The connection that carries the stream, for its kind. Not held: the session's connection
    // cache owns it, so that closing the session closes it and with it the stream.
    std::weak_ptr<UTelvoLink> connection_;
    std::string host_;
    std::atomic<int> receiveTimeout_{-1};
    std::atomic<int> sendTimeout_{-1};
    std::mutex writeMutex_;
    // Shared with the engine's read completion, which may outlive the read that armed it.
    const std::shared_ptr<ReadState> reads_;
    // Shared with the engine's completion of a timed write, which may outlive that write.
    const std::shared_ptr<WriteState> writes_;
    std::atomic<bool> released_{false};
};

}  // namespace telvo
