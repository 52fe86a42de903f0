// The decoding factory: one payload from the bytes at a reader's position.

#include <ostream>

#include "base/log.h"
#include "comm/packet/payload.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_key_value.h"
#include "comm/packet/payload_stream_stats.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadping.h"
#include "comm/packet/payloadpush.h"
#include "comm/packet/payloadsack.h"
#include "comm/packet/payloadstats.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadtime.h"
#include "comm/packet/payloadverify.h"
#include "comm/packet/payloadversion.h"
#include "comm/packet/payloadwindow.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"
#include "util/buffer_pool.h"

TELVO_LOG_MODULE(PROTOCOL);

namespace telvo {

namespace {

// Bundles what the kinds' constructors need. It holds references to locals and parameters of
// Payload::create, so it must not outlive that call.
struct DecodeArgs {
    const IBuffer& body;
    Payload::type_t code;
    uint8_t flags;
    // The wire length with the header included, so 12 for an 8-byte body. PING and SYSLOG_CONFIG
    // receive it next to the body.
    unsigned length;
    const boost::shared_ptr<CryptoContext>& context;
    PayloadIntegrity integrity;
};

// The class of each known code. Codes without a class here decode as unknown payloads. `logLead`
// is the text that leads the "decoded" log line, or null for kinds that are not logged.
std::shared_ptr<Payload> decodeKind(const DecodeArgs& a, const char*& logLead) {
    // Each constructor reads from the shared body reader, and create later looks at that reader to
    // see what was left over. A new kind needs a case here, or its payloads arrive as
    // PayloadUnknown.
    switch (a.code) {
    case Payload::CRYPTO:
        logLead = "- payload CRYPTO: ";
        // CRYPTO alone receives the context and the integrity state, since these govern whether it
        // may be decrypted.
        return makePooled<PayloadCrypto>(a.body, a.flags, a.context, a.integrity);
    case Payload::VERIFY:
        logLead = "- payload VERIFY: ";
        return makePooled<PayloadVerify>(a.body);
    case Payload::GW:
        logLead = "- payload GW: ";
        return makePooled<PayloadGW>(a.body);
    case Payload::EP:
        logLead = "- payload EP: ";
        return makePooled<PayloadEP>(a.body);
    case Payload::VERSION:
        logLead = "- payload VERSION: ";
        return makePooled<PayloadVersion>(a.body);
    case Payload::CAPABILITY:
        logLead = "- payload CAPABILITY: ";
        return makePooled<PayloadCapability>(a.body);
    case Payload::WINDOW:
        logLead = "- payload WINDOW: ";
        return makePooled<PayloadWindow>(a.body);
    case Payload::TIME:
        logLead = "- payload TIME: ";
        return makePooled<PayloadTime>(a.body);
    case Payload::CERT:
        logLead = "- payload CERT: ";
        return makePooled<PayloadCert>(a.body);
    case Payload::SP_ID:
        logLead = "- payload SP_ID: ";
        return makePooled<PayloadSPId>(a.body);
    case Payload::NONCE:
        logLead = "- payload NONCE: ";
        return makePooled<PayloadNonce>(a.body);
    case Payload::NONCE_ID:
        logLead = "- payload NONCE_ID: ";
        return makePooled<PayloadNonceId>(a.body);
    case Payload::NOTIFY:
        logLead = "- payload NOTIFY: ";
        return makePooled<PayloadNotify>(a.body);
    case Payload::IPX:
        logLead = "- payload IPX: ";
        return makePooled<PayloadIPX>(a.body);
    case Payload::PIGGY:
        logLead = "- payload PIGGY: ";
        return makePooled<PayloadPiggy>(a.body);
    case Payload::CP_ID:
        logLead = "- payload CP_ID: ";
        return makePooled<PayloadCPId>(a.body);
    case Payload::DESCR:
        logLead = "- payload DESCR: ";
        return makePooled<PayloadDescr>(a.body);
    case Payload::SACK:
        logLead = "- payload SACK: ";
        return makePooled<PayloadSack>(a.body);
    case Payload::STATS:
        logLead = "- payload STATS: ";
        return makePooled<PayloadStats>(a.body);
    case Payload::CONNECT_STATS:
        logLead = "- payload CONNECT_STATS: ";
        return makePooled<PayloadConnectStats>(a.body);
    case Payload::RENDEZVOUS_STATS:
        logLead = "- payload RENDEZVOUS_STATS: ";
        return makePooled<PayloadRendezvousStats>(a.body);
    case Payload::CONNECTION_STATS:
        logLead = "- payload CONNECTION_STATS: ";
        return makePooled<PayloadConnectionStats>(a.body);
    case Payload::ATTACH_STATS:
        logLead = "- payload ATTACH_STATS: ";
        return makePooled<PayloadAttachStats>(a.body);
    case Payload::PING:
        logLead = " - payload PING: ";
        return makePooled<PayloadPing>(a.body, a.length);
    case Payload::SYSLOG_CONFIG:
        return makePooled<PayloadSyslogConfig>(a.body, a.length);
    case Payload::GWWS:
        logLead = "- payload GWWS: ";
        return makePooled<PayloadGWWS>(a.body);
    case Payload::SYSTEM_INFO:
        return makePooled<PayloadSystemInfo>(a.body);
    case Payload::FINGERPRINT:
        return makePooled<PayloadFingerprint>(a.body);
    case Payload::PUSH:
        return makePooled<PayloadPush>(a.body);
    case Payload::PUSH_DATA:
        return makePooled<PayloadPushData>(a.body);
    case Payload::STREAM_STATS:
        return makePooled<PayloadStreamStats>(a.body);
    case Payload::BASESTATION_AUTH:
        return makePooled<PayloadBasestationAuth>(a.body);
    case Payload::CONNECTION_INFO:
        return makePooled<PayloadConnectionInfo>(a.body);
    case Payload::RANDOM:
        return makePooled<PayloadRandom>(a.body);
    case Payload::KEY_ID:
        return makePooled<PayloadKeyId>(a.body);
    default:
        return {};
    }
}

}  // namespace

// Reads the four header bytes, decodes the body through a reader of its own, then stamps the wire
// values on the result and moves the outer reader on. With a length of 12, the body is 8 bytes and
// the reader ends 12 bytes after where it began. A body that cannot be decoded still gives an
// object, so the result is empty only for a cut-off header or a length below 4.
std::shared_ptr<Payload> Payload::create(const IBuffer& in, const boost::shared_ptr<CryptoContext>& context,
                                         PayloadIntegrity integrity) {
    // Taken before the header is read, because the final jump is measured from the payload's first
    // byte.
    uint8_t* const begin = in.getPos();
    uint8_t code = 0;
    uint8_t flags = 0;
    uint16_t length = 0;
    std::shared_ptr<Payload> result;
    if (in.read(code) && in.read(flags) && in.read(length)) {
        // A length below the header's own size yields nothing; the next payload is read right
        // after the four header bytes.
        if (length >= HEADER_LENGTH) {
            // How far the outer reader moves, and the length the result will report. It is reduced
            // below when the packet ends early.
            unsigned taken = length;
            const unsigned bodyLength = length - HEADER_LENGTH;
            IBuffer body(in, bodyLength);
            if (bodyLength > in.free()) {
                TLOG(LogMask::user1) << "Size too large";
                TLOG_ERROR << "size > buf.free(): " << bodyLength << " > " << in.free();
                // Limits the step to what is there: a length of 20 with 10 bytes left after the
                // header gives 14, which lands exactly on the reader's end.
                taken = in.free() + HEADER_LENGTH;
                result = makePooled<PayloadUnknown>(body);
                // Set even when the optional flag is present, so a truncated payload never counts
                // as valid through PayloadUnknown.
                result->setState(DECODE_ERROR);
            } else {
                const char* logLead = nullptr;
                result = decodeKind(DecodeArgs{body, code, flags, length, context, integrity}, logLead);
                if (result) {
                    if (logLead) {
                        // Logs the object's address and not its contents.
                        TLOG(LogMask::log) << logLead << static_cast<const void*>(result.get());
                    }
                } else {
                    result = makePooled<PayloadUnknown>(body);
                    // Type and flags are set here already because the trace lines below print the
                    // object: the header line shows them, and the type decides whether the bytes
                    // are masked.
                    result->setType(code);
                    result->setFlags(flags);
                    if (flags & FLAG_OPTIONAL) {
                        // This state makes PayloadUnknown::isValid answer true, so the packet's
                        // list can still be valid. Without the flag the state stays DECODE_UNKNOWN
                        // and the list is rejected.
                        result->setState(DECODE_UNKNOWN_OPTIONAL);
                        TLOG_TRACE << "- payload (" << unsigned(code) << ") UNKNOWN OPTIONAL(" << unsigned(code)
                                   << "): " << *result;
                    } else {
                        TLOG_TRACE << "Receive payload (" << unsigned(code) << ") UNKNOWN(" << unsigned(code)
                                   << "): " << *result << " size " << bodyLength;
                    }
                }
            }
            // Done for all results, since most constructors see the body alone and cannot know the
            // header's flags or length. This replaces any length the constructor worked out
            // itself.
            result->setType(code);
            result->setFlags(flags);
            result->setLength(taken);
            // Bytes the kind did not read are reported but are no error, so a body longer than
            // expected still decodes.
            if (body.free() > 0) {
                TLOG_WARN << "Excess bytes in payload type '" << typeName(code) << "', " << body.free()
                          << " bytes ignored";
            }
            // The certificate goes to the context at decoding time, marked as unconfirmed, and the
            // context may be null. A truncated CERT is a PayloadUnknown here, whose inherited
            // getCert returns empty, so nothing is stored.
            if (code == CERT && context) {
                std::shared_ptr<Certificate> cert = result->getCert();
                if (cert) context->setUnconfirmedCertificate(cert);
            }
            // An absolute jump, so the next payload starts at the right place however much of this
            // body was read.
            in.goTo(begin + taken);
        }
    }
    if (!result) {
        TLOG_ERROR << "pl == 0";
    }
    return result;
}

}  // namespace telvo
