#pragma once

// A client peer that records what a session asks of it and fails on request, registered as the
// process's client peer factory by FakeClientPeers.

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/client/impl/session/session_client_peer.h"
#include "crypto/certificate.h"

namespace telvo::test {

class FakeClientPeer : public SessionClientPeer {
public:
    struct Behaviour {
        bool acceptCertificate = true;
        int initialiseReason = 0;  // non-zero: initialise fails with it
        bool runs = true;
        bool abortThrows = false;
        // Run at the start of initialise, on the login's thread (a test holds a login there).
        std::function<void()> onInitialise;
    };
    struct SharedKey {
        std::string host;
        std::array<uint8_t, 16> keyId;
        std::array<uint8_t, 16> key;
    };

    FakeClientPeer(std::string name, std::shared_ptr<ControllerResolver> resolver, int port, Behaviour behaviour)
        : name(std::move(name)), resolver(std::move(resolver)), port(port), behaviour_(behaviour) {}

    CertificateRootStore& rootStore() override { return roots_; }
    bool setCertificate(const std::shared_ptr<Certificate>& certificate) override {
        std::lock_guard<std::mutex> lock(mutex_);
        certificate_ = certificate;
        return behaviour_.acceptCertificate;
    }
    bool initialise(int& reason) override {
        if (behaviour_.onInitialise) behaviour_.onInitialise();
        std::lock_guard<std::mutex> lock(mutex_);
        initialised_ = true;
        reason = behaviour_.initialiseReason;
        return reason == 0;
    }
    bool run() override {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = behaviour_.runs;
        return behaviour_.runs;
    }
    void stop(bool internal) override {
        std::lock_guard<std::mutex> lock(mutex_);
        stopInternal_ = internal;
        running_ = false;
        ++stops_;
    }
    void waitUntilStopped() override {
        std::lock_guard<std::mutex> lock(mutex_);
        waitedForStop_ = stops_ > 0;
    }
    void abortConnection(unsigned id) override {
        if (behaviour_.abortThrows) throw std::runtime_error("abort failed");
        std::lock_guard<std::mutex> lock(mutex_);
        aborted_.push_back(id);
    }
    void setSharedKey(const std::string& host, const std::array<uint8_t, 16>& keyId,
                      const std::array<uint8_t, 16>& key) override {
        std::lock_guard<std::mutex> lock(mutex_);
        keys_.push_back({host, keyId, key});
    }
    void setBasestationAuth(const AuthPairs& pairs) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auth_ = pairs;
        ++authSets_;
    }

    std::shared_ptr<Certificate> certificate() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return certificate_;
    }
    bool initialised() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return initialised_;
    }
    bool running() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }
    int stops() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stops_;
    }
    bool stoppedAndWaited() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stops_ > 0 && waitedForStop_ && !stopInternal_;
    }
    std::vector<unsigned> aborted() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return aborted_;
    }
    std::vector<SharedKey> keys() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return keys_;
    }
    AuthPairs auth() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return auth_;
    }
    int authSets() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return authSets_;
    }
    size_t roots() const { return roots_.getAllCerts().size(); }

    const std::string name;
    const std::shared_ptr<ControllerResolver> resolver;
    const int port;

private:
    const Behaviour behaviour_;
    CertificateRootStore roots_;
    mutable std::mutex mutex_;
    std::shared_ptr<Certificate> certificate_;
    bool initialised_ = false;
    bool running_ = false;
    bool stopInternal_ = false;
    bool waitedForStop_ = false;
    int stops_ = 0;
    std::vector<unsigned> aborted_;
    std::vector<SharedKey> keys_;
    AuthPairs auth_;
    int authSets_ = 0;
};

// Installs a factory of fake peers for its lifetime and keeps every peer it made.
class FakeClientPeers {
public:
    FakeClientPeers() {
        setClientPeerFactory([this](const std::string& name, const std::shared_ptr<ControllerResolver>& resolver,
                                    int port) -> std::shared_ptr<SessionClientPeer> {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!create_) return nullptr;
            auto peer = std::make_shared<FakeClientPeer>(name, resolver, port, next_);
            made_.push_back(peer);
            return peer;
        });
    }
    ~FakeClientPeers() { setClientPeerFactory(nullptr); }
    FakeClientPeers(const FakeClientPeers&) = delete;
    FakeClientPeers& operator=(const FakeClientPeers&) = delete;

    // How the next peers behave; `create` false makes the factory return none.
    void behave(FakeClientPeer::Behaviour behaviour, bool create = true) {
        std::lock_guard<std::mutex> lock(mutex_);
        next_ = behaviour;
        create_ = create;
    }
    std::vector<std::shared_ptr<FakeClientPeer>> made() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_;
    }
    std::shared_ptr<FakeClientPeer> last() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_.empty() ? nullptr : made_.back();
    }

private:
    mutable std::mutex mutex_;
    FakeClientPeer::Behaviour next_;
    bool create_ = true;
    std::vector<std::shared_ptr<FakeClientPeer>> made_;
};

}  // namespace telvo::test
