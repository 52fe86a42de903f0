/*
 * Holds the state shared by all connections and turns the subclass's partial receive and send into
 * transfers of an exact length. The accessors lock, copy and unlock. The transfer loops call the
 * virtual operations without the lock, because the mutex is not recursive and close, getLastError
 * and getName take it themselves. Between attempts the receive loop waits in getReceiveStatus, the
 * send loop in waitBeforeRetry.
 */
#include "app/common/connection/abstract_connection.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "base/log.h"

TELVO_LOG_MODULE(CONNECTION);

namespace {

// How long receiveAll waits for data in one go before it asks again (microseconds). The wait
// ends early as soon as data or a close arrives.
constexpr int kReceiveWaitUs = 200 * 1000;
// The largest piece sendAll hands to one send call, 61440 bytes.
constexpr unsigned kMaxSendChunk = 0xF000;

}  // namespace

AbstractConnection::AbstractConnection() = default;
AbstractConnection::~AbstractConnection() = default;

// Changes only the flag and may be repeated; releasing a transport is up to the subclass's
// override.
bool AbstractConnection::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    return true;
}

bool AbstractConnection::isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

bool AbstractConnection::isOtherPeerMicroDevice() { return false; }

// Returns a copy taken under the lock, so a later setCustomUrl does not affect it.
std::string AbstractConnection::customUrl() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (customUrl_.empty())
        TLOG(telvo::LogMask::user1) << "Custom url (override) accessed, but empty";
    else
        TLOG(telvo::LogMask::user1) << "Custom url (override) accessed: '" << customUrl_ << "'";
    return customUrl_;
}

std::string AbstractConnection::microVersion() {
    std::lock_guard<std::mutex> lock(mutex_);
    return microVersion_;
}

std::string AbstractConnection::getName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

void AbstractConnection::setName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
}

std::string AbstractConnection::getLastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

void AbstractConnection::setLastError(const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = error;
}

uint32_t AbstractConnection::getTotalSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totalSent_;
}

// The total is 32 bits wide and wraps to 0 after 4 GiB; the same holds for the received bytes.
void AbstractConnection::incTotalSent(unsigned n) {
    std::lock_guard<std::mutex> lock(mutex_);
    totalSent_ += n;
}

uint32_t AbstractConnection::getTotalReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totalReceived_;
}

void AbstractConnection::incTotalReceived(unsigned n) {
    std::lock_guard<std::mutex> lock(mutex_);
    totalReceived_ += n;
}

void AbstractConnection::setCustomUrl(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    customUrl_ = url;
}

void AbstractConnection::setMicroVersion(const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    microVersion_ = version;
}

// Unique only among live objects: an address can be used again after its connection is destroyed.
std::string AbstractConnection::id() const {
    std::ostringstream out;
    out << static_cast<const void*>(this);
    return out.str();
}

std::string AbstractConnection::desc() const {
    const std::string name = getName();
    if (name.empty()) return "[<" + id() + ">]";
    return "[" + name + " <" + id() + ">]";
}

// Has no overall time limit: the loop ends with the full length, a close or an error. After a
// shortfall the bytes received so far are in the buffer, but the caller is not told how many.
bool AbstractConnection::receiveAll(char* buffer, unsigned length, unsigned chunk) {
    if (length == 0) return true;
    if (chunk == 0) chunk = length;
    unsigned received = 0;
    bool stop = false;
    unsigned idle = 0;
    while (received < length && !stop) {
        unsigned got = 0;
        // The smaller of chunk and remainder keeps the write inside the buffer and leaves later
        // bytes to the next caller. With length 10 and chunk 4, full receives ask for 4, 4 and 2
        // bytes.
        const int status = receive(buffer + received, std::min(chunk, length - received), got, nullptr, nullptr);
        switch (status) {
            case CS_WOULD_BLOCK:
                // Blocks on the connection's receive side until data, a close or the wait's end.
                // A connection that answers at once with an error of its transport gets a pause
                // instead; the next receive decides.
                if (getReceiveStatus(kReceiveWaitUs) == CS_ERROR) waitBeforeRetry(++idle);
                break;
            case CS_OK:
                received += got;
                // Data arrived, so the next run of retries starts again with the shortest pause.
                idle = 0;
                break;
            case CS_CLOSED:
                TLOG_DEBUG << "Connection gracefully closed during receive all";
                stop = true;
                break;
            case CS_ERROR:
                TLOG_ERROR << "An error occurred during receive all: " << getLastError();
                stop = true;
                break;
            default:
                TELVO_FATAL_STOP("Never here point reached: "
                                 << "Unexpected return value from receive: " << status);
        }
    }
    if (received != length) {
        TLOG_WARN << "Receive all failed on connection " << getName() << ": Expected " << length << ", got "
                  << received << " bytes";
        // Part of the data is consumed and its size unknown to the caller, so the stream could not
        // be picked up at the right place. The call is virtual and runs the subclass's close.
        close();
        return false;
    }
    return true;
}

// On false, earlier pieces may already have been taken; their total goes to the log, not to the
// caller. With length 100000 and chunk 0, the pieces are 61440 and 38560 bytes if each is taken
// whole.
bool AbstractConnection::sendAll(const char* data, unsigned length, int chunk) {
    const unsigned piece = (chunk <= 0 || chunk > int(kMaxSendChunk - 1)) ? kMaxSendChunk : unsigned(chunk);
    if (length == 0) return true;
    unsigned sent = 0;
    unsigned idle = 0;
    while (sent < length) {
        const int n = send(data + sent, int(std::min(piece, length - sent)), nullptr);
        if (n < 0) break;
        sent += unsigned(n);
        // Nothing was taken: the same bytes are offered again after a pause that grows until a
        // send makes progress.
        if (n == 0) {
            waitBeforeRetry(++idle);
        } else {
            idle = 0;
        }
    }
    if (sent != length) {
        TLOG_WARN << "Send all failed on connection " << getName() << ": Wanted to send " << length << ", sent "
                  << sent << " bytes";
        return false;
    }
    return true;
}

// The shift is the attempt less one, capped at 4: attempt 3 gives 1 << 2, so 4 ms, and attempt 9
// gives 16 ms. Attempt 0 counts as 1, since subtracting from an unsigned 0 would wrap and end at
// the cap.
void AbstractConnection::waitBeforeRetry(unsigned attempt) {
    // 1, 2, 4, 8, then 16 ms: for a connection without a signal of its own.
    const unsigned ms = 1u << std::min(attempt > 0 ? attempt - 1 : 0u, 4u);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::ostream& operator<<(std::ostream& out, const AbstractConnection& connection) { return out << connection.desc(); }

// Without this overload a shared pointer would print as a bare address; this one prints the
// description and accepts null.
std::ostream& operator<<(std::ostream& out, const std::shared_ptr<AbstractConnection>& connection) {
    if (!connection) return out << "[<null>]";
    return out << connection->desc();
}
