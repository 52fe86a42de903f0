/*
 * Maps the stream handles of the C interface to stream objects and runs the stream operations on
 * them. An open gets its session from the facade, finishes connecting without a lock, and only
 * then registers the stream under a new handle. Later operations go through lookup, which checks
 * start-up and copies the shared pointer out under mutex_; they then call the stream with the
 * mutex released and translate its result with statusOf.
 */
#include "app/client/api/telvo_client_stream.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "app/client/api/telvo_client_api_singleton.h"
#include "app/client/api/telvo_client_facade.h"
#include "app/client/impl/utelvo_stream/utelvo_stream.h"
#include "base/log.h"
#include "comm/streaming/framing_stream_manager_impl.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

// The result can be null, which callers treat as not started. It is fetched anew for each call
// instead of being kept in the object.
std::shared_ptr<TelvoClientFacade> facade() { return TelvoClientApiSingleton<TelvoClientFacade>::accessInstance(false); }

bool streamsStarted() {
    const std::shared_ptr<TelvoClientFacade> f = facade();
    return f && f->isInitialized();
}

// Translates a UTelvoStream result into a status of the C interface. A new result code needs its
// own case here, because an unlisted value ends in the fatal stop.
int statusOf(int streamResult) {
    switch (streamResult) {
    case UTelvoStream::UTELVO_STREAM_SUCCESS: return TELVO_OK;
    case UTelvoStream::UTELVO_STREAM_FAILED: return TELVO_FAILED;
    case UTelvoStream::UTELVO_STREAM_NO_CONNECTION: return TELVO_CONNECT_FAILED;
    case UTelvoStream::UTELVO_STREAM_NOT_SUPPORTED: return TELVO_STREAMING_UNSUPPORTED;
    case UTelvoStream::UTELVO_STREAM_BUFFER_FULL: return TELVO_BUFFER_FULL;
    case UTelvoStream::UTELVO_STREAM_CLOSED: return TELVO_STREAM_CLOSED;
    case UTelvoStream::UTELVO_STREAM_ABORTED: return TELVO_ABORTED;
    default: TELVO_FATAL_STOP("unimplemented error code " << streamResult);
    }
}

// The kind of framing, as Framing::framingType numbers it, in the terms of the C interface.
telvo_connection_type connectionTypeOf(int framingKind) {
    // Two kinds may share one answer: 2 and 5 are both local, 1 and 3 both relay. A number without
    // a case, such as 0, is reported as unknown and not as an error.
    switch (framingKind) {
    case 2:
    case 5: return TELVO_CONNECTION_TYPE_LOCAL;
    case 4: return TELVO_CONNECTION_TYPE_PEER_TO_PEER;
    case 1:
    case 3: return TELVO_CONNECTION_TYPE_RELAY;
    case 6: return TELVO_CONNECTION_TYPE_RELAY_MICRO;
    default: return TELVO_CONNECTION_TYPE_UNKNOWN;
    }
}

// The device named by a telvo:// URL, or the whole argument.
std::string deviceHostOf(const std::string& argument) {
    std::string host;
    // Only text containing "://" is parsed as a URL, so a plain name such as my-device is returned
    // unchanged. A URL from which no host can be extracted is also returned whole.
    if (argument.find("://") != std::string::npos && HttpUtils::extractHostFromUrl(argument, host)) return host;
    return argument;
}

}  // namespace

// Handles are counted up from here in steps of 16, and the step is added before use, so the first
// one issued is 0x7e570010.
std::atomic<uintptr_t> TelvoClientStream::lastHandle_{0x7e570000};

TelvoClientStream::TelvoClientStream() = default;

TelvoClientStream::~TelvoClientStream() = default;

void TelvoClientStream::prepareFramings() { FramingStreamManagerImpl::install(); }

int TelvoClientStream::lookup(telvo_opaque_stream* handle, std::shared_ptr<UTelvoStream>& out) {
    // Start-up is tested before the handle, so an old handle used after shutdown answers
    // TELVO_NOT_STARTED and not TELVO_INVALID_STREAM.
    if (!streamsStarted()) return TELVO_NOT_STARTED;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = streams_.find(handle);
    if (it == streams_.end()) return TELVO_INVALID_STREAM;
    out = it->second;
    return TELVO_OK;
}

int TelvoClientStream::streamOpen(telvo_opaque_stream** stream, telvo_opaque_handle* session, const char* deviceHost) {
    // Only the facade's existence is tested here; whether it has been started is left to
    // getActiveSession, whose status is passed on.
    const std::shared_ptr<TelvoClientFacade> f = facade();
    if (!f) return TELVO_NOT_STARTED;
    std::shared_ptr<SessionInterface> found;
    const int status = f->getActiveSession(session, found);
    if (status != TELVO_OK) return status;
    // The open may take long (connecting, the framing settling, the stream handshake): no lock.
    auto opened = std::make_shared<UTelvoStream>(found, deviceHostOf(deviceHost));
    const int result = statusOf(opened->open());
    if (result != TELVO_OK) {
        TLOG_ERROR << "Opening of stream to " << deviceHost << " failed.";
        // Closing the session ends its opens in flight: they answer as a closed session does.
        std::shared_ptr<SessionInterface> still;
        const int now = f->getActiveSession(session, still);
        // The session's status wins over the stream's: if the handle has become unknown during the
        // open, the caller gets that answer and not, say, TELVO_CONNECT_FAILED. A stream that
        // failed to open is never registered and goes away with the local pointer.
        return now != TELVO_OK ? now : result;
    }
    // Read now for the log line below, because opened is moved into the map and is empty after
    // that.
    const bool open = opened->isOpen();
    telvo_opaque_stream* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Aligned like a pointer and never 0.
        handle = reinterpret_cast<telvo_opaque_stream*>(lastHandle_ += 16);
        streams_[handle] = std::move(opened);
    }
    *stream = handle;
    TLOG_TRACE << "Opened stream " << static_cast<const void*>(handle) << " - open? " << (open ? 1 : 0);
    return TELVO_OK;
}

int TelvoClientStream::streamRead(telvo_opaque_stream* stream, char** buffer, size_t* length) {
    std::shared_ptr<UTelvoStream> s;
    const int found = lookup(stream, s);
    if (found != TELVO_OK) return found;
    // The read runs without mutex_, so a read that waits for data does not keep another thread
    // from using or closing streams.
    const int status = statusOf(s->read(buffer, length));
    if (status != TELVO_OK) {
        TLOG_ERROR << "Reading from stream: " << static_cast<const void*>(stream) << " failed.";
    }
    return status;
}

int TelvoClientStream::streamReadIntoBuf(telvo_opaque_stream* stream, char* buffer, size_t size, size_t* length) {
    std::shared_ptr<UTelvoStream> s;
    const int found = lookup(stream, s);
    if (found != TELVO_OK) return found;
    const int status = statusOf(s->readIntoBuf(buffer, size, length));
    if (status != TELVO_OK) {
        TLOG_ERROR << "Reading from stream: " << static_cast<const void*>(stream) << " failed.";
    }
    return status;
}

int TelvoClientStream::streamWrite(telvo_opaque_stream* stream, const char* data, size_t length) {
    std::shared_ptr<UTelvoStream> s;
    const int found = lookup(stream, s);
    if (found != TELVO_OK) return found;
    const int status = statusOf(s->write(data, length));
    // A full buffer is returned to the caller like other results but is not logged as an error,
    // since a sender that outruns the connection can meet it repeatedly.
    if (status != TELVO_OK && status != TELVO_BUFFER_FULL) {
        TLOG_ERROR << "Writing to stream " << static_cast<const void*>(stream) << " failed with error " << status;
    }
    return status;
}

int TelvoClientStream::streamClose(telvo_opaque_stream* stream) {
    TLOG_TRACE << "TelvoClientStream::streamClose " << static_cast<const void*>(stream);
    std::shared_ptr<UTelvoStream> s;
    const int found = lookup(stream, s);
    if (found != TELVO_OK) return found;
    // The stream is closed before its handle is removed, and the removal below happens whatever
    // close returns. After a failed close the handle is therefore gone too, and a second close
    // with it answers TELVO_INVALID_STREAM.
    const int status = statusOf(s->close());
    if (status != TELVO_OK) {
        TLOG_ERROR << "Failed to close stream " << static_cast<const void*>(stream);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Another close of the same handle may have come first.
        const auto it = streams_.find(stream);
        if (it != streams_.end() && it->second == s) streams_.erase(it);
    }
    return status;
}

int TelvoClientStream::streamConnectionType(telvo_opaque_stream* stream, telvo_connection_type* type) {
    std::shared_ptr<UTelvoStream> s;
    const int found = lookup(stream, s);
    if (found != TELVO_OK) return found;
    int kind = 0;
    const int status = statusOf(s->connectionType(kind));
    // The caller's type is written only on success; after a failure it keeps its earlier value.
    if (status == TELVO_OK) *type = connectionTypeOf(kind);
    return status;
}

int TelvoClientStream::streamSetOption(telvo_opaque_stream* stream, telvo_stream_option option, const void* value,
                                       size_t valueLength) {
    std::shared_ptr<UTelvoStream> s;
    const int found = lookup(stream, s);
    if (found != TELVO_OK) return found;
    // The option is judged before its value, so an unknown option with a null value answers
    // TELVO_INVALID_STREAM_OPTION.
    if (option != TELVO_STREAM_OPTION_RECV_TIMEOUT && option != TELVO_STREAM_OPTION_SEND_TIMEOUT) {
        return TELVO_INVALID_STREAM_OPTION;
    }
    // The value must be exactly 4 bytes: a caller passing a 64-bit integer with length 8 is
    // refused, not cut down.
    if (valueLength != sizeof(int32_t) || value == nullptr) return TELVO_INVALID_STREAM_OPTION_ARGUMENT;
    int32_t milliseconds = 0;
    // Copied bytewise because value is an untyped pointer and need not be aligned for an int32_t.
    std::memcpy(&milliseconds, value, sizeof milliseconds);
    return statusOf(option == TELVO_STREAM_OPTION_RECV_TIMEOUT ? s->setReceiveTimeout(milliseconds)
                                                              : s->setSendTimeout(milliseconds));
}

void TelvoClientStream::clear() {
    std::map<telvo_opaque_stream*, std::shared_ptr<UTelvoStream>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap empties the registry in one step, so later lookups miss at once. Operations
        // already holding a stream keep it alive through their own reference.
        dropped.swap(streams_);
    }
    // Ending the streams sends to the devices: not under the mutex.
    dropped.clear();
}

}  // namespace telvo
