#pragma once

namespace telvo {

// A session as the rest of the library reaches it. The session itself (login, client peer,
// managers) extends this; the container needs only closing.
class SessionInterface {
public:
    virtual ~SessionInterface() = default;
    // Clears the device connections and logs out when logged in. Runs on a cleanup thread.
    virtual void close() = 0;
};

}  // namespace telvo
