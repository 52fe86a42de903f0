/*
 * Lets one thread abort a connect that another is still making. The two sides meet in a shared
 * connection handle: abort() marks it, then looks for the id published there and passes that id to
 * the session, which ends the connect. complete() drops the handle, and from then on abort() has
 * nothing to do and answers true. The handle, the session and the abort flag change under one
 * recursive mutex; the completed flag is atomic and is also read without it.
 */
#include <chrono>
#include <thread>

#include "app/common/connection/connection_data.h"
#include "app/common/connection/connection_factory.h"
#include "base/log.h"

TELVO_LOG_MODULE(CONNECTION);

namespace telvo {

namespace {
// Five pauses of 20 ms make abort() wait at most about 100 ms for an id. It sleeps with mutex_
// held, so complete(), setSession() and the locking getters block for that time.
constexpr int kHandleRetries = 5;
constexpr auto kHandleRetryPause = std::chrono::milliseconds(20);
}  // namespace

PendingConnectionRequest::PendingConnectionRequest(const std::shared_ptr<ConnectingSession>& session)
    : session_(session), handle_(std::make_shared<ConnectionHandle>()) {}

PendingConnectionRequest::~PendingConnectionRequest() = default;

bool PendingConnectionRequest::isCompleted() const { return completed_.load(); }

bool PendingConnectionRequest::isAbortRequested() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return abortRequested_;
}

std::shared_ptr<ConnectionHandle> PendingConnectionRequest::getConnectionHandle() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return handle_;
}

void PendingConnectionRequest::complete() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    handle_.reset();
    completed_ = true;
}

void PendingConnectionRequest::setSession(const std::shared_ptr<ConnectingSession>& session) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    session_ = session;
}

bool PendingConnectionRequest::abort() {
    // Read before the lock, so a finished request answers at once even while another abort() holds
    // the mutex.
    if (completed_) {
        TLOG_TRACE << "Abort requested on completed request";
        return true;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    try {
        // Without a logged-in session nobody can be asked to end the connect, so only the mark on
        // the handle is left and the answer is false.
        if (!session_ || !session_->isLoggedIn()) {
            TLOG_ERROR << "abort() invoked but no session was active";
            abortRequested_ = true;
            if (handle_) handle_->requestAbort();
            return false;
        }
        const std::shared_ptr<ConnectionHandle> handle = handle_;
        // Marked first: a client peer that publishes its id from now on sees the mark and ends
        // the connect itself; one that published before is reached through the id below.
        if (handle) handle->requestAbort();
        for (int i = 0; i < kHandleRetries && (!handle || handle->id() == 0); ++i) {
            TLOG_TRACE << "Abort was requested before connection handle was initialized";
            std::this_thread::sleep_for(kHandleRetryPause);
        }
        if (!handle) {
            TLOG_WARN << "Could not abort as connection handle was never initialized";
            abortRequested_ = true;
            return false;
        }
        bool aborted = true;
        const uint32_t id = handle->id();
        // An id still 0 after the wait counts as success, because the mark set above stays on the
        // handle.
        if (id == 0) {
            TLOG_DEBUG << "Connection handle not initialized yet: the connect ends as it starts";
        } else {
            TLOG_TRACE << "Requesting connection abort on pending connection";
            aborted = session_->abortPendingConnection(id);
            if (aborted)
                TLOG_DEBUG << "Connection aborted";
            else
                TLOG_WARN << "Did not abort connection";
        }
        // Dropped even when the session refused, so getConnectionHandle() returns null from here
        // on.
        handle_.reset();
        abortRequested_ = true;
        return aborted;
    } catch (const std::exception& e) {
        TLOG_ERROR << "Run away exception in PendingConnectionRequest::abort(): " << e.what();
    } catch (...) {
        TLOG_ERROR << "Run away exception in PendingConnectionRequest::abort()";
    }
    return false;
}

}  // namespace telvo
