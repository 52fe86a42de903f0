// A client's packet framing in its data phase, fed a sequence of datagrams with dialogues and
// reads in between: whatever arrives (garbage, sealed data on any tag and number, exceptions,
// clear notifications for this or another connection), nothing may crash, hang or leak, and a
// dialogue ends only as the framing's rules allow.
//
// The input is a list of records: one byte picks the step, one byte gives the length of what
// follows, then that many bytes (shorter at the end of the input).
//   0  the bytes as a raw datagram
//   1  sealed DATA by the device: tag (2), sequence (2), data
//   2  sealed exception by the device: sequence (2), code (4)
//   3  clear NOTIFY: selector (1: bit 0 another TSI), sequence (2), code (4)
//   4  a dialogue that waits 0 ms (one transmission, one poll)
//   5  a read of the received queue
// In steps 1-3 a sequence whose top bit is set stands for the number the client's next request
// will carry, so that answers and notifications can match a later dialogue.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <stdlib.h>

#include "base/configuration.h"
#include "comm/packet/payloadnonce.h"
#include "unit/framing/framing_fakes.h"
#include "util/buffer.h"

namespace {

using namespace telvo;
using test::Bytes;

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>((byte() << 8) | byte()); }
    uint32_t u32() { return (uint32_t(u16()) << 16) | u16(); }
    Bytes rest() {
        Bytes b(p, p + n);
        p += n;
        n = 0;
        return b;
    }
};

void loadConfiguration() {
    static bool loaded = [] {
        char dir[] = "/tmp/telvo-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        Configuration::instance->readConfigFile(dir, true, "");
        return true;
    }();
    (void)loaded;
}

class Client {
public:
    Client() {
        tr_ = std::make_shared<test::FakeTransceiver>(4);
        framing_ = PacketFraming::create("(11.22.33) fuzz", true, keys_.client, tr_, nullptr, nullptr,
                                         std::unique_ptr<FramingConnectTimer>(new test::ManualTimer(timer_)));
        tr_->verdict(true);
    }
    ~Client() { framing_->framingClose(); }

    void step(uint8_t kind, Reader r) {
        switch (kind % 6) {
        case 0: {
            const Bytes raw = r.rest();
            dispatch(raw);
            break;
        }
        case 1: {
            uint16_t tag = r.u16();
            // Stream tags go to the stream layer, which has targets of its own.
            if (tag >= PacketFraming::firstStreamTag && tag <= PacketFraming::lastStreamTag) tag = 0xF000;
            const uint16_t sequence = number(r.u16());
            dispatch(test::sealWith(*keys_.device, r.rest(), tag, &sequence));
            break;
        }
        case 2: {
            const uint16_t sequence = number(r.u16());
            const uint32_t code = r.u32();
            dispatch(exception(sequence, code));
            break;
        }
        case 3: {
            const bool other = (r.byte() & 1) != 0;
            const uint16_t sequence = number(r.u16());
            const uint32_t code = r.u32();
            const TSI tsi = other ? TSI() : keys_.client->tsi();
            auto p = std::make_shared<Packet>(2, 22, tsi, sequence, 0);
            if (!p->insertPayload(std::make_shared<PayloadNotify>(code, 0, nullptr)) || !p->encode()) break;
            dispatch(test::wire(p));
            break;
        }
        case 4: {
            uint8_t bytes[256] = {'q'};
            unsigned received = 0;
            uint16_t tag = 0;
            const Framing::result_t res = framing_->sendRecv(bytes, sizeof(bytes), 1, received, tag, 0, 0);
            if (res != Framing::OK && res != Framing::NOTIFICATION && received != 0) std::abort();
            if (res == Framing::NOTIFICATION && received != 4) std::abort();
            break;
        }
        default: {
            uint8_t bytes[64];
            Buffer reader(bytes, sizeof(bytes));
            uint16_t tag = 0;
            framing_->recv(reader, tag, 0);
            break;
        }
        }
        // What a peer fills stays within the framing's bounds.
        if (framing_->queuedBytes() > Framing::defaultQueueByteLimit + 65536) std::abort();
    }

private:
    uint16_t number(uint16_t given) const {
        return (given & 0x8000) != 0 ? keys_.client->nextSequence() : given;
    }

    Bytes exception(uint16_t sequence, uint32_t code) {
        const uint8_t body[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
        auto p = std::make_shared<Packet>(2, 22, keys_.device->tsi(), sequence, 0);
        p->setException();
        auto view = std::make_shared<Buffer>(const_cast<uint8_t*>(body), 4u);
        const auto& ctx = keys_.device->cryptoContext();
        if (!p->insertPayload(std::make_shared<PayloadCrypto>(static_cast<uint32_t>(ctx->dataCode), ctx, view)) ||
            !p->encode() || !p->insertSharedIntegrity(ctx)) {
            return Bytes();
        }
        return test::wire(p);
    }

    void dispatch(const Bytes& bytes) {
        if (bytes.empty()) return;
        auto packet = test::parsed(bytes);
        if (packet->isHeaderValid()) framing_->dispatchPacket(packet);
    }

    test::CryptoPair keys_;
    std::shared_ptr<test::FakeTransceiver> tr_;
    std::shared_ptr<test::ManualTimer::State> timer_ = std::make_shared<test::ManualTimer::State>();
    std::shared_ptr<PacketFraming> framing_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    loadConfiguration();
    Client client;
    Reader input{data, size};
    // Bounded work per input, whatever its length.
    for (int steps = 0; input.n > 0 && steps < 256; ++steps) {
        const uint8_t kind = input.byte();
        const size_t length = std::min<size_t>(input.byte(), input.n);
        client.step(kind, Reader{input.p, length});
        input.p += length;
        input.n -= length;
    }
    return 0;
}
