#pragma once

// The connection object that the rest of the library holds once a connect to a device has
// succeeded: requests, streams and tunnels reach the device through it. The class keeps the
// bookkeeping every connection shares (name, counters, last error, the device's driver URL
// and firmware version); the transport is the subclass's.
//
// Every field is guarded by the connection's mutex, which is never held while a virtual
// operation runs, so the accessors may be called from any thread.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

class AbstractConnection {
public:
    // Receive status.
    enum status_t { CS_OK = 0, CS_WOULD_BLOCK = 1, CS_CLOSED = 4, CS_ERROR = 5 };

    AbstractConnection();
    AbstractConnection(const AbstractConnection&) = delete;
    AbstractConnection& operator=(const AbstractConnection&) = delete;
    virtual ~AbstractConnection();

    // The receive status, waiting at most `wait` microseconds for data.
    virtual int getReceiveStatus(int wait) = 0;
    // Copies received bytes into `buffer` and sets `received`; writes the tag of the message
    // they came from when `tag` is given. Never blocks. `stream` may be ignored.
    virtual int receive(char* buffer, unsigned size, unsigned& received, uint16_t* tag = nullptr,
                        std::ostream* stream = nullptr) = 0;
    // The number of bytes taken (all of them), 0 when the caller should try again, -1 on failure.
    virtual int send(const char* data, int length, uint16_t* tag = nullptr) = 0;
    // Clears the open flag.
    virtual bool close();
    virtual bool forceClose() = 0;
    virtual bool closeRead() = 0;
    virtual bool closeWrite() = 0;
    virtual bool isClosed() = 0;
    virtual bool isWriteable() = 0;
    virtual bool isOpen();
    virtual bool isOtherPeerMicroDevice();
    virtual std::string customUrl();
    virtual std::string microVersion();
    // The request/response dialogue of a connection that has one of its own.
    virtual bool sendAndReceive(char* buffer, unsigned capacity, unsigned requestLength, unsigned& responseLength,
                                unsigned waitMs, unsigned retransmitMs, int& eventCode, int& deviceException) = 0;

    std::string getName() const;
    void setName(const std::string& name);
    std::string getLastError() const;
    void setLastError(const std::string& error);
    uint32_t getTotalSent() const;
    void incTotalSent(unsigned n);
    uint32_t getTotalReceived() const;
    void incTotalReceived(unsigned n);
    void setCustomUrl(const std::string& url);
    void setMicroVersion(const std::string& version);

    // The object's address as text.
    std::string id() const;
    // "[<name> <<id>>]", or "[<<id>>]" without a name.
    std::string desc() const;

    // Receives exactly `length` bytes in pieces of at most `chunk` (0: no limit). Waits for data
    // through getReceiveStatus between attempts. False (and the connection closed) when the
    // connection closed or failed first.
    bool receiveAll(char* buffer, unsigned length, unsigned chunk);
    // Sends exactly `length` bytes in pieces of at most `chunk` (0, negative or above 61439:
    // 61440). False when a send failed; the connection stays open.
    bool sendAll(const char* data, unsigned length, int chunk);

protected:
    // Waits before sendAll tries again after a send that took nothing (and before receiveAll
    // tries again when the receive side reported an error without waiting). The base waits a
    // short, growing pause (`attempt` counts the retries in a row); a connection with a
    // writable signal waits on that instead.
    virtual void waitBeforeRetry(unsigned attempt);

private:
    mutable std::mutex mutex_;
    std::string name_;
    std::string lastError_ = "(no error)";
    uint32_t totalSent_ = 0;
    uint32_t totalReceived_ = 0;
    bool open_ = true;
    std::string customUrl_;
    std::string microVersion_;
};

std::ostream& operator<<(std::ostream& out, const AbstractConnection& connection);
std::ostream& operator<<(std::ostream& out, const std::shared_ptr<AbstractConnection>& connection);
