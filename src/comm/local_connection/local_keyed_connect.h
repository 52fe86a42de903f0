#pragma once

// The local connect with a pre-shared key: discovery listens for every answer in the device's
// name, and each answer that offers the keyed connect gets an attempt of its own, several side by
// side, so that answers which never complete (anyone on the network can answer in the device's
// name) cost no time. The first attempt that proves the key wins and the others are aborted.
// Attempts go only to the host that answered. Exactly one outcome reaches the callback.

#include <functional>
#include <memory>

#include "comm/local_connection/local_connection_options.h"
#include "comm/local_connection/local_psk_connection.h"

namespace telvo {

class LocalKeyedConnectImpl;

class LocalKeyedConnect {
public:
    typedef LocalPskConnection::Outcome Outcome;
    typedef std::function<void(Outcome)> Callback;

    // Attempts running at once; answers beyond wait for a free place.
    static constexpr unsigned kSideBySide = 8;

    // Discovery is under way when the constructor returns. The callback runs exactly once on an
    // io thread, never inside the constructor or abort(): the winning attempt's result; or, when
    // none won, the last attempt's error, 36 when only answers without the keyed connect came,
    // 16 when none came, 18 after abort() once an attempt ran.
    LocalKeyedConnect(LocalConnectionOptions options, uint16_t port, Callback callback);
    ~LocalKeyedConnect();
    LocalKeyedConnect(const LocalKeyedConnect&) = delete;
    LocalKeyedConnect& operator=(const LocalKeyedConnect&) = delete;

    // Any thread, any number of times.
    void abort();

private:
    std::shared_ptr<LocalKeyedConnectImpl> impl_;
};

}  // namespace telvo
