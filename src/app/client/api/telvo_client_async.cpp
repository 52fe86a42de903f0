#include "app/client/api/telvo_client_async.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/client/api/telvo_client_api_singleton.h"
#include "app/client/api/telvo_client_facade.h"
#include "app/client/api/telvo_client_facade_fetch.h"
#include "base/concurrent_queue.h"
#include "base/log.h"
#include "base/telvo_basic_thread.h"
#include "base/telvo_thread_cache.h"
#include "util/url_redact.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

// The producer is handed a buffer of this size per call.
constexpr size_t kProducerChunk = 1024;
// A producer with nothing to give yet is asked again after this pause.
constexpr std::chrono::milliseconds kProducerPause(10);

const void* address(const void* p) { return p; }

}  // namespace

struct BlockingReaderMessage {
    telvo_async_status status;
    void* argument;
};

struct BlockingReaderResponse {};

// Carries the callbacks of a blocking fetch from the retriever thread to the thread that called
// telvoAsyncFetchBlocking, and holds the retriever until the application's callback has returned,
// so that the argument pointers stay valid while it runs.
class BlockingReader {
public:
    BlockingReader() : messages_(kQueueName), responses_(kQueueName) {}

    // The function callback of the resource; runs on the retriever thread.
    void callbackFunction(telvo_async_status status, void* argument) {
        TLOG_TRACE << "callback called status: " << status;
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push(std::make_shared<BlockingReaderMessage>(BlockingReaderMessage{status, argument}));
        if (status != TELVO_ASYNC_ENDED) responses_.pop_move();
    }

    std::mutex mutex_;
    concurrent_queue_boost<std::shared_ptr<BlockingReaderMessage>> messages_;
    concurrent_queue_boost<std::shared_ptr<BlockingReaderResponse>> responses_;

private:
    static constexpr const char* kQueueName = "concurrent_queue";
};

// One asynchronous fetch. Lock order: the data lock before the wait lock. The flags only ever go
// from false to true and are written under the wait lock, so that a waiter cannot miss them.
class AsyncRes {
public:
    typedef std::function<void(telvo_async_status, void*)> FunctionCallback;

    AsyncRes(std::shared_ptr<SessionInterface> session, std::string url)
        : session_(std::move(session)), url_(std::move(url)), loggedUrl_(redactUrl(url_)) {}

    // Never runs on the resource's own retriever thread (see AsyncRegistry::release).
    ~AsyncRes() {
        TLOG_TRACE << "AsyncRes dtor: url=" << loggedUrl_ << ", " << address(this);
        std::unique_ptr<TelvoBasicThread> retriever;
        {
            std::lock_guard<std::mutex> data(dataMutex_);
            retriever = std::move(retriever_);
            std::lock_guard<std::mutex> wait(waitMutex_);
            stopped_ = true;
            closing_ = true;
            changed_.notify_all();
        }
        if (retriever) {
            retriever->interrupt();
            bool interrupted = false;
            retriever->join(&interrupted);
        }
        std::free(answer_);
        std::free(mimeType_);
    }

    AsyncRes(const AsyncRes&) = delete;
    AsyncRes& operator=(const AsyncRes&) = delete;

    // The URL as log lines name it: its secrets (the session key, passwords) redacted.
    const std::string& loggedUrl() const { return loggedUrl_; }
    bool stopped() const { return stopped_; }
    bool retrieverFinished() const { return finished_; }

    int setPostData(const char* contentType, telvo_async_post_data_producer producer, void* userData) {
        TLOG_TRACE << "setting post data for url_ with mimetype" << contentType;
        std::lock_guard<std::mutex> data(dataMutex_);
        if (started_) return refused("asyncSetPostData after the fetch was started");
        contentType_ = contentType;
        producer_ = producer;
        producerData_ = userData;
        hasProducer_ = true;
        return TELVO_OK;
    }

    int setPostDataNoCb(const char* contentType) {
        TLOG_TRACE << "Setting postdata handler without callback";
        std::lock_guard<std::mutex> data(dataMutex_);
        if (started_) return refused("asyncSetPostDataNoCb after the fetch was started");
        contentType_ = contentType;
        postWithoutProducer_ = true;
        return TELVO_OK;
    }

    // Bytes that would never be sent are refused rather than dropped: after the post was
    // closed, once the body has gone out, or while a producer fills it.
    int appendPostData(const char* bytes, size_t length) {
        std::lock_guard<std::mutex> data(dataMutex_);
        if (postClosed_) return refused("asyncPostData after asyncPostClose");
        if (bodyTaken_) return refused("asyncPostData after the post data was sent");
        if (hasProducer_ && started_) return refused("asyncPostData while the producer gives the post data");
        if (length > 0) postData_.insert(postData_.end(), bytes, bytes + length);
        return TELVO_OK;
    }

    void closePost() {
        std::lock_guard<std::mutex> data(dataMutex_);
        std::lock_guard<std::mutex> wait(waitMutex_);
        postClosed_ = true;
        changed_.notify_all();
    }

    // 0 when the retriever runs (`running` set) or a stopped resource was asked, which starts
    // nothing; 18 when a fetch was started before or the thread could not be made.
    int start(telvo_async_callback callback, void* userData, FunctionCallback function, bool* running = nullptr) {
        std::lock_guard<std::mutex> data(dataMutex_);
        if (started_) return refused("a fetch was started on this resource before");
        if (callback != nullptr) {
            callback_ = callback;
            userData_ = userData;
            hasCallback_ = true;
        }
        if (function) {
            function_ = std::move(function);
            hasFunction_ = true;
        }
        if (stopped_) return TELVO_OK;
        started_ = true;
        retriever_ = std::make_unique<TelvoBasicThread>("AsyncRetriever", [this](std::string name) { retrieve(name); });
        if (!retriever_->joinable()) {
            retriever_.reset();
            TLOG_ERROR << "The retriever of " << loggedUrl_ << " could not be started";
            return TELVO_FAILED;
        }
        if (running != nullptr) *running = true;
        return TELVO_OK;
    }

    int copyToUser(char* buffer, size_t size, size_t* count) {
        if (stopped_) {
            TLOG_TRACE << "copyToUser() invoked but we are stopped";
            return TELVO_FAILED;
        }
        std::lock_guard<std::mutex> data(dataMutex_);
        *count = 0;
        // Nothing to copy yet: the transfer is complete only once the answer has been taken.
        if (!answerReady_) return TELVO_OK;
        const size_t n = std::min<size_t>(remaining_, size);
        if (n > 0) {
            std::memcpy(buffer, readPosition_, n);
            readPosition_ += n;
            remaining_ -= static_cast<uint32_t>(n);
        }
        *count = n;
        if (remaining_ == 0) {
            std::lock_guard<std::mutex> wait(waitMutex_);
            TLOG_TRACE << "copyToUser() signals all data sent";
            allSent_ = true;
            changed_.notify_all();
        }
        return TELVO_OK;
    }

    void abort() {
        TLOG_TRACE << "AsyncRes abort: url=" << loggedUrl_ << ", " << address(this);
        if (stopped_) return;
        std::lock_guard<std::mutex> data(dataMutex_);
        TLOG_TRACE << "AsyncRes stop: url=" << loggedUrl_ << ", " << address(this);
        std::lock_guard<std::mutex> wait(waitMutex_);
        stopped_ = true;
        changed_.notify_all();
    }

private:
    int refused(const char* what) {
        TLOG_ERROR << "Refused " << what << ": url=" << loggedUrl_ << ", " << address(this);
        return TELVO_FAILED;
    }

    void retrieve(const std::string& name) {
        currentRetrieval() = this;
        {
            TelvoThreadRegistration registration(name);
            try {
                collectSendAndReport();
            } catch (const std::exception& e) {
                TLOG_ERROR << "Asynchronous fetch of " << loggedUrl_ << " failed: " << redactText(e.what());
            } catch (const boost::thread_interrupted&) {
                TLOG_TRACE << "Asynchronous fetch of " << loggedUrl_ << " interrupted";
            } catch (...) {
                TLOG_ERROR << "Asynchronous fetch of " << loggedUrl_ << " failed with an unknown exception";
            }
        }
        currentRetrieval() = nullptr;
        finished_ = true;
    }

    // Waits until `done` or the resource is being destroyed (true); at most `limit` when given.
    template <class Done>
    bool waitFor(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) {
        std::unique_lock<std::mutex> wait(waitMutex_);
        auto until = [&] { return closing_ || done(); };
        if (limit.count() > 0) {
            changed_.wait_for(wait, limit, until);
        } else {
            changed_.wait(wait, until);
        }
        return closing_;
    }

    // False when the resource is destroyed while collecting: nothing is sent, nothing reported.
    bool collectPostData(int& fetchStatus) {
        telvo_async_post_data_producer producer;
        void* producerData;
        bool withProducer;
        bool withoutProducer;
        {
            std::lock_guard<std::mutex> data(dataMutex_);
            producer = producer_;
            producerData = producerData_;
            withProducer = hasProducer_;
            withoutProducer = postWithoutProducer_;
        }
        if (withProducer) {
            char chunk[kProducerChunk];
            while (!stopped_) {
                size_t count = 0;
                const int given = producer(chunk, sizeof chunk, &count, producerData);
                if (given == TELVO_ASYNC_POST_DATA_COMPLETE) break;
                if (given == TELVO_ASYNC_POST_DATA_GIVEN && count > sizeof chunk) {
                    TLOG_ERROR << "The post data producer of " << loggedUrl_ << " reported " << count
                               << " bytes written into a buffer of " << sizeof chunk << "; the post is not sent";
                    fetchStatus = TELVO_ILLEGAL_PARAMETER;
                    return true;
                }
                if (given == TELVO_ASYNC_POST_DATA_GIVEN && count > 0) {
                    std::lock_guard<std::mutex> data(dataMutex_);
                    postData_.insert(postData_.end(), chunk, chunk + count);
                    continue;
                }
                // Nothing this time: ask again after a pause instead of spinning.
                if (waitFor([this] { return stopped_.load(); }, kProducerPause)) return false;
            }
        } else if (withoutProducer) {
            if (waitFor([this] { return postClosed_ || stopped_; })) return false;
        }
        return true;
    }

    void collectSendAndReport() {
        bool post;
        {
            std::lock_guard<std::mutex> data(dataMutex_);
            post = hasProducer_ || postWithoutProducer_;
        }
        int fetchStatus = TELVO_OK;
        char* document = nullptr;
        size_t length = 0;
        char* mimeType = nullptr;
        if (post) {
            if (!collectPostData(fetchStatus)) return;
            if (fetchStatus == TELVO_OK) {
                std::vector<char> body;
                std::string contentType;
                {
                    std::lock_guard<std::mutex> data(dataMutex_);
                    body.swap(postData_);
                    contentType = contentType_;
                    bodyTaken_ = true;
                }
                fetchStatus = submitPostDataOnSession(session_, url_.c_str(), body.empty() ? nullptr : body.data(),
                                                      body.size(), contentType.c_str(), &document, &length, &mimeType);
            }
        } else {
            fetchStatus = fetchUrlOnSession(session_, url_.c_str(), &document, &length, &mimeType);
        }
        if (fetchStatus == TELVO_OK && length > UINT32_MAX) {
            TLOG_ERROR << "The answer of " << loggedUrl_ << " is too long for an asynchronous fetch: " << length << " bytes";
            fetchStatus = TELVO_FAILED;
        }
        if (fetchStatus != TELVO_OK) {
            std::free(document);
            std::free(mimeType);
            TLOG_TRACE << "Sync chunk retrieval failed, aborting and invoking close cb " << address(session_.get());
            abort();
            report(TELVO_ASYNC_ENDED, reinterpret_cast<void*>(static_cast<intptr_t>(fetchStatus)));
            return;
        }
        {
            std::lock_guard<std::mutex> data(dataMutex_);
            answer_ = document;
            readPosition_ = document;
            mimeType_ = mimeType != nullptr ? mimeType : strdup("");
            length_ = static_cast<uint32_t>(length);
            remaining_ = length_;
            answerReady_ = true;
            if (remaining_ == 0) {
                // An empty answer has nothing to be copied out: it is complete at once.
                std::lock_guard<std::mutex> wait(waitMutex_);
                allSent_ = true;
            }
        }
        TLOG_TRACE << "Sync chunk retrieval (invoking mimetype cb) " << address(session_.get());
        report(TELVO_ASYNC_MIME_TYPE, mimeType_);
        TLOG_TRACE << "Sync chunk retrieval (invoking chunk ready cb) " << address(session_.get());
        report(TELVO_ASYNC_DATA_READY, &length_);
        waitUntilAllSent();
        TLOG_TRACE << "Sync chunk retrieval (invoking close cb) " << address(session_.get());
        report(TELVO_ASYNC_ENDED, nullptr);
    }

    void waitUntilAllSent() {
        std::unique_lock<std::mutex> wait(waitMutex_);
        TLOG_TRACE << "Waiting until all data has been sent for url =" << loggedUrl_;
        changed_.wait(wait, [this] { return allSent_ || stopped_; });
        TLOG_TRACE << "Waited until all data has been sent for url " << loggedUrl_ << ", allsent=" << (allSent_ ? 1 : 0)
                   << ", stopped=" << (stopped_ ? 1 : 0);
    }

    // No lock is held while the application's code runs: it may call back into the API.
    void report(telvo_async_status status, void* argument) {
        telvo_async_callback callback;
        void* userData;
        FunctionCallback function;
        bool hasCallback;
        bool hasFunction;
        {
            std::lock_guard<std::mutex> data(dataMutex_);
            callback = callback_;
            userData = userData_;
            function = function_;
            hasCallback = hasCallback_;
            hasFunction = hasFunction_;
        }
        if (hasCallback) callback(status, argument, userData);
        if (hasFunction) function(status, argument);
    }

public:
    // The resource whose retriever runs on the calling thread, if any.
    static const AsyncRes*& currentRetrieval() {
        thread_local const AsyncRes* current = nullptr;
        return current;
    }

private:
    const std::shared_ptr<SessionInterface> session_;
    const std::string url_;
    const std::string loggedUrl_;

    // Guarded by the data lock.
    FunctionCallback function_;
    telvo_async_callback callback_ = nullptr;
    void* userData_ = nullptr;
    bool hasCallback_ = false;
    bool hasFunction_ = false;
    std::string contentType_;
    telvo_async_post_data_producer producer_ = nullptr;
    void* producerData_ = nullptr;
    bool hasProducer_ = false;
    bool postWithoutProducer_ = false;
    bool bodyTaken_ = false;
    bool started_ = false;
    char* answer_ = nullptr;
    const char* readPosition_ = nullptr;
    char* mimeType_ = nullptr;
    uint32_t length_ = 0;
    uint32_t remaining_ = 0;
    bool answerReady_ = false;
    std::unique_ptr<TelvoBasicThread> retriever_;
    std::vector<char> postData_;
    std::mutex dataMutex_;

    // Written under the wait lock.
    std::atomic<bool> stopped_{false};
    std::atomic<bool> allSent_{false};
    std::atomic<bool> postClosed_{false};
    std::atomic<bool> closing_{false};
    std::mutex waitMutex_;
    std::condition_variable changed_;

    std::atomic<bool> finished_{false};
};

// The resources by handle. A resource whose last reference is dropped on its own retriever
// thread (a callback that closes its resource) cannot be destroyed there, as destruction joins
// that thread: it is stopped and parked, and destroyed by a later call on another thread once its
// retriever has ended, or by shutdown.
class AsyncRegistry {
public:
    ~AsyncRegistry() { clear(); }

    static std::shared_ptr<AsyncRes> make(std::shared_ptr<SessionInterface> session, const std::string& url) {
        return std::shared_ptr<AsyncRes>(new AsyncRes(std::move(session), url), &AsyncRegistry::release);
    }

    // 0 with the handle; 18 when no random handle could be drawn.
    int enter(const std::shared_ptr<AsyncRes>& resource, telvo_opaque_async_resource*& handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int attempt = 0; attempt < 16; ++attempt) {
            uintptr_t value = 0;
            if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) break;
            telvo_opaque_async_resource* drawn = reinterpret_cast<telvo_opaque_async_resource*>(value);
            // Null reads as "no resource"; a live value keeps its resource.
            if (value == 0 || resources_.count(drawn) != 0) continue;
            resources_.emplace(drawn, resource);
            handle = drawn;
            return TELVO_OK;
        }
        TLOG_ERROR << "No handle could be drawn for an asynchronous fetch";
        return TELVO_FAILED;
    }

    std::shared_ptr<AsyncRes> find(telvo_opaque_async_resource* handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = resources_.find(handle);
        return it == resources_.end() ? std::shared_ptr<AsyncRes>() : it->second;
    }

    // Closing aborts the resource whoever holds its last reference: a blocking fetch in progress
    // holds one of its own, and its retriever would otherwise wait for ever for an answer that
    // the closed handle can no longer copy out (when the call's own callback closed it).
    bool remove(telvo_opaque_async_resource* handle) {
        std::shared_ptr<AsyncRes> gone;  // dropped after the registry mutex
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = resources_.find(handle);
            if (it == resources_.end()) return false;
            gone = std::move(it->second);
            resources_.erase(it);
        }
        gone->abort();
        return true;
    }

    std::vector<std::shared_ptr<AsyncRes>> all() {
        std::vector<std::shared_ptr<AsyncRes>> out;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : resources_) out.push_back(entry.second);
        return out;
    }

    void clear() {
        std::map<telvo_opaque_async_resource*, std::shared_ptr<AsyncRes>> gone;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            gone.swap(resources_);
        }
        gone.clear();
        reapParked(true);
    }

    // Destroys the parked resources whose retriever has ended (all: every one, waiting for them).
    static void reapParked(bool all) {
        std::vector<AsyncRes*> reaped;
        {
            Parked& parked = parkedResources();
            std::lock_guard<std::mutex> lock(parked.mutex);
            auto keep = std::partition(parked.resources.begin(), parked.resources.end(), [all](AsyncRes* r) {
                return r == AsyncRes::currentRetrieval() || !(all || r->retrieverFinished());
            });
            reaped.assign(keep, parked.resources.end());
            parked.resources.erase(keep, parked.resources.end());
        }
        for (AsyncRes* r : reaped) delete r;
    }

private:
    struct Parked {
        std::mutex mutex;
        std::vector<AsyncRes*> resources;
    };

    // Outlives every API object: a retriever may park its resource while shutdown drops them.
    static Parked& parkedResources() {
        static Parked* parked = new Parked();
        return *parked;
    }

    static void release(AsyncRes* resource) {
        if (resource != AsyncRes::currentRetrieval()) {
            delete resource;
            return;
        }
        TLOG_TRACE << "AsyncRes released by its own retriever, destroyed later: url=" << resource->loggedUrl();
        resource->abort();
        Parked& parked = parkedResources();
        std::lock_guard<std::mutex> lock(parked.mutex);
        parked.resources.push_back(resource);
    }

    std::mutex mutex_;
    std::map<telvo_opaque_async_resource*, std::shared_ptr<AsyncRes>> resources_;
};

TelvoClientAsync::TelvoClientAsync() : registry_(std::make_unique<AsyncRegistry>()) {}

TelvoClientAsync::~TelvoClientAsync() = default;

int TelvoClientAsync::asyncInit(telvo_opaque_handle* session, telvo_opaque_async_resource** resource,
                                const char* url) {
    AsyncRegistry::reapParked(false);
    const std::shared_ptr<TelvoClientFacade> facade = TelvoClientApiSingleton<TelvoClientFacade>::accessInstance(false);
    if (!facade) return TELVO_NOT_STARTED;
    std::shared_ptr<SessionInterface> found;
    const int status = facade->getActiveSession(session, found);
    if (status != TELVO_OK) return status;
    const std::shared_ptr<AsyncRes> made = AsyncRegistry::make(std::move(found), url);
    telvo_opaque_async_resource* handle = nullptr;
    const int entered = registry_->enter(made, handle);
    if (entered != TELVO_OK) return entered;
    *resource = handle;
    TLOG_TRACE << "asyncInit resource: " << address(handle);
    return TELVO_OK;
}

int TelvoClientAsync::asyncSetPostData(telvo_opaque_async_resource* resource, const char* contentType,
                                       telvo_async_post_data_producer producer, void* userData) {
    TLOG_TRACE << "asyncSetPostData " << address(resource);
    const std::shared_ptr<AsyncRes> r = registry_->find(resource);
    if (!r) return TELVO_INVALID_RESOURCE;
    return r->setPostData(contentType, producer, userData);
}

int TelvoClientAsync::asyncSetPostDataNoCb(telvo_opaque_async_resource* resource, const char* contentType) {
    TLOG_TRACE << "asyncSetPostDataNoCb mimeType: " << contentType << " " << address(resource);
    const std::shared_ptr<AsyncRes> r = registry_->find(resource);
    if (!r) return TELVO_INVALID_RESOURCE;
    return r->setPostDataNoCb(contentType);
}

int TelvoClientAsync::asyncPostData(telvo_opaque_async_resource* resource, const char* data, size_t length) {
    // The body may hold credentials (a login form): only its size is logged.
    TLOG_TRACE << "asyncPostData called: " << length << " bytes " << address(resource);
    const std::shared_ptr<AsyncRes> r = registry_->find(resource);
    if (!r) return TELVO_INVALID_RESOURCE;
    return r->appendPostData(data, length);
}

int TelvoClientAsync::asyncPostClose(telvo_opaque_async_resource* resource) {
    TLOG_TRACE << "asyncPostClose " << address(resource);
    const std::shared_ptr<AsyncRes> r = registry_->find(resource);
    if (!r) return TELVO_INVALID_RESOURCE;
    r->closePost();
    return TELVO_OK;
}

int TelvoClientAsync::asyncFetch(telvo_opaque_async_resource* resource, telvo_async_callback callback,
                                 void* userData) {
    TLOG_TRACE << "AsyncFetch resource: " << address(resource);
    const std::shared_ptr<AsyncRes> r = registry_->find(resource);
    if (!r) return TELVO_INVALID_RESOURCE;
    return r->start(callback, userData, AsyncRes::FunctionCallback());
}

int TelvoClientAsync::asyncFetchBlocking(telvo_opaque_async_resource* resource, telvo_async_callback callback,
                                         void* userData) {
    TLOG_TRACE << "AsyncFetch resource: " << address(resource);
    // Held until the call returns: a concurrent close does not destroy the resource meanwhile.
    const std::shared_ptr<AsyncRes> r = registry_->find(resource);
    if (!r) return TELVO_INVALID_RESOURCE;
    if (r->stopped()) return TELVO_OK;
    const auto reader = std::make_shared<BlockingReader>();
    bool running = false;
    const int started = r->start(
        nullptr, nullptr,
        [reader](telvo_async_status status, void* argument) { reader->callbackFunction(status, argument); }, &running);
    // Stopped meanwhile (aborted or closed by another thread): no message will ever come.
    if (started != TELVO_OK || !running) return started;
    for (;;) {
        std::optional<std::shared_ptr<BlockingReaderMessage>> message = reader->messages_.pop_move();
        if (!message) {
            TLOG_TRACE << "No more async callback messages for resource " << address(resource);
            return TELVO_OK;
        }
        const BlockingReaderMessage m = **message;
        TLOG_TRACE << "popped callback message " << m.status;
        if (m.status == TELVO_ASYNC_ENDED) {
            reader->messages_.stop();
            reader->responses_.stop();
            // The retriever has finished handing this message over.
            std::lock_guard<std::mutex> handedOver(reader->mutex_);
        }
        callback(m.status, m.argument, userData);
        TLOG_TRACE << "callback returned";
        reader->responses_.push(std::shared_ptr<BlockingReaderResponse>());
    }
}

int TelvoClientAsync::getAsyncData(telvo_opaque_async_resource* resource, char* buffer, size_t size,
                                   size_t* count) {
    TLOG_TRACE << "calling getAsyncData " << address(resource) << " bufSize: " << size << " " << address(resource);
    const std::shared_ptr<AsyncRes> r = registry_->find(resource);
    if (!r) {
        TLOG_TRACE << "Return TELVO_INVALID_RESOURCE " << address(resource);
        return TELVO_INVALID_RESOURCE;
    }
    return r->copyToUser(buffer, size, count);
}

int TelvoClientAsync::abortAsync(telvo_opaque_async_resource* resource) {
    TLOG_TRACE << "abortAsync called " << address(resource);
    const std::shared_ptr<AsyncRes> r = registry_->find(resource);
    if (!r) return TELVO_INVALID_RESOURCE;
    r->abort();
    return TELVO_OK;
}

int TelvoClientAsync::asyncClose(telvo_opaque_async_resource* resource) {
    TLOG_TRACE << "AsyncClose resource: " << address(resource);
    const bool removed = registry_->remove(resource);
    AsyncRegistry::reapParked(false);
    return removed ? TELVO_OK : TELVO_INVALID_RESOURCE;
}

void TelvoClientAsync::abortAll() {
    for (const std::shared_ptr<AsyncRes>& r : registry_->all()) r->abort();
}

void TelvoClientAsync::clear() { registry_->clear(); }

}  // namespace telvo
