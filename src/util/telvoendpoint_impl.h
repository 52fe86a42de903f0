/*
 * Defines the polymorphic values behind an endpoint: a common interface with one class each for
 * UDP, TCP and websocket peers. Questions a kind cannot answer fall back to neutral defaults in
 * the base class, such as a null pointer. Ordering takes two steps: rank() compares kinds, and
 * lessSameClass() may be called only once both objects are known to have the same class. Channels
 * and connections are held weakly, so holding an endpoint does not keep one alive.
 */
#pragma once

// The kinds an endpoint can hold. Only code that needs the kinds themselves includes this.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <typeinfo>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "util/telvoendpoint.h"

namespace telvo {
namespace endpoint {

class Base {
public:
    // copy() hands out objects as unique_ptr<Base>, so deletion through the base pointer must
    // reach the derived destructor.
    virtual ~Base() = default;

    virtual UdpEndpoint endpointUdp() const = 0;
    virtual TcpEndpoint endpointTcp() const = 0;
    virtual int64_t endpointWs() const { return 0; }
    virtual boost::shared_ptr<WebsocketConnection> websocketConnection() const {
        return boost::shared_ptr<WebsocketConnection>();
    }
    virtual uint16_t port() const = 0;
    virtual std::string toString() const = 0;
    virtual boost::shared_ptr<NetworkChannel> channel() const {
        return boost::shared_ptr<NetworkChannel>();
    }
    // A kind that does not override this equals nothing, not even itself.
    virtual bool isEqual(const Base& other) const {
        (void)other;
        return false;
    }
    virtual std::unique_ptr<Base> copy() const = 0;
    // (sic) the name the channel code uses.
    virtual void setUpdEndpoint(const UdpEndpoint& udp) { (void)udp; }
    virtual std::ostream& print(std::ostream& os) const = 0;

    // Position of the kind in the endpoint order.
    virtual int rank() const = 0;
    // Strict order among objects of the same class (the caller checked isSameClass).
    virtual bool lessSameClass(const Base& other) const = 0;

    // Compares the exact dynamic types, so a Udp and a Tcp with the same address and port differ,
    // and a class derived from Udp would not match a plain Udp. This check is what makes the
    // static_cast in IpBase::isEqual() valid.
    bool isSameClass(const Base& other) const { return typeid(*this) == typeid(other); }
};

// Shared by the two address kinds: equality and order by family, bytes, scope and port.
template <class Protocol>
class IpBase : public Base {
public:
    using Address = boost::asio::ip::basic_endpoint<Protocol>;

    explicit IpBase(const Address& address) : address_(address) {}

    uint16_t port() const override { return address_.port(); }
    // The bodies are in the .cpp, which instantiates the template for udp and tcp; another
    // protocol needs its own instantiation there or it fails to link.
    std::string toString() const override;
    bool isEqual(const Base& other) const override;
    bool lessSameClass(const Base& other) const override;

protected:
    Address address_;
};

// Equality and order come from the address alone: two objects with the same address but different
// channels are equal.
class Udp : public IpBase<boost::asio::ip::udp> {
public:
    explicit Udp(const UdpEndpoint& udp, boost::weak_ptr<NetworkChannel> channel = {})
        : IpBase(udp), channel_(std::move(channel)) {}

    UdpEndpoint endpointUdp() const override { return address_; }
    TcpEndpoint endpointTcp() const override { return TcpEndpoint(address_.address(), address_.port()); }
    boost::shared_ptr<NetworkChannel> channel() const override { return channel_.lock(); }
    std::unique_ptr<Base> copy() const override { return std::make_unique<Udp>(address_, channel_); }
    // Changes the address in place and keeps the channel; the other kinds inherit the version that
    // ignores the call.
    void setUpdEndpoint(const UdpEndpoint& udp) override { address_ = udp; }
    std::ostream& print(std::ostream& os) const override;
    int rank() const override { return 1; }

private:
    boost::weak_ptr<NetworkChannel> channel_;
};

class Tcp : public IpBase<boost::asio::ip::tcp> {
public:
    explicit Tcp(const TcpEndpoint& tcp) : IpBase(tcp) {}

    UdpEndpoint endpointUdp() const override { return UdpEndpoint(address_.address(), address_.port()); }
    TcpEndpoint endpointTcp() const override { return address_; }
    std::unique_ptr<Base> copy() const override { return std::make_unique<Tcp>(address_); }
    std::ostream& print(std::ostream& os) const override;
    int rank() const override { return 2; }
};

class Websocket : public Base {
public:
    Websocket(boost::weak_ptr<WebsocketConnection> connection, boost::weak_ptr<NetworkChannel> channel)
        : connection_(std::move(connection)), channel_(std::move(channel)) {}

    UdpEndpoint endpointUdp() const override;
    TcpEndpoint endpointTcp() const override;
    boost::shared_ptr<WebsocketConnection> websocketConnection() const override {
        return connection_.lock();
    }
    uint16_t port() const override { return 0; }
    std::string toString() const override { return std::string(); }
    boost::shared_ptr<NetworkChannel> channel() const override { return channel_.lock(); }
    bool isEqual(const Base& other) const override;
    std::unique_ptr<Base> copy() const override {
        // The copy refers to the same connection and channel and extends the life of neither.
        return std::make_unique<Websocket>(connection_, channel_);
    }
    std::ostream& print(std::ostream& os) const override;
    int rank() const override { return 3; }
    bool lessSameClass(const Base& other) const override;
    virtual const char* address() const { return ""; }

private:
    boost::weak_ptr<WebsocketConnection> connection_;
    boost::weak_ptr<NetworkChannel> channel_;
};

}  // namespace endpoint
}  // namespace telvo
