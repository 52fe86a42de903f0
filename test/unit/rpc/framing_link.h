#pragma once

// A device connection that is nothing but a client packet framing: what the connection layer's
// framing adapter offers device requests, for tests and benchmarks that open the framing themselves.

#include <memory>
#include <string>

#include "app/client/impl/utelvo/utelvo_connection.h"
#include "app/client/impl/utelvo/utelvo_framing_view.h"
#include "comm/framing/packet_framing.h"

namespace telvo::test {

class FramingLink : public UTelvoLink {
public:
    explicit FramingLink(std::shared_ptr<PacketFraming> framing) : framing_(std::move(framing)) {}
    ~FramingLink() override { framing_->framingClose(); }
    void close() override { framing_->framingClose(); }
    bool isOpen() override { return framing_->isOpen(); }
    bool isOtherPeerMicroDevice() override { return true; }
    std::string customUrl() override { return ""; }
    void setCustomUrl(const std::string&) override {}
    std::string microVersion() override { return ""; }
    void setMicroVersion(const std::string&) override {}
    std::shared_ptr<UTelvoFraming> framing() override { return UTelvoFramingView::of(framing_); }

private:
    std::shared_ptr<PacketFraming> framing_;
};

}  // namespace telvo::test
