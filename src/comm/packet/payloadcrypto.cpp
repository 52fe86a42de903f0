/*
 * Wraps data or other payloads in a block protected by the suite that the code names. When
 * sending, the content is either raw data given at construction or payloads added with
 * insertPayload(); the length is fixed then, and encode() must fill it exactly. When receiving,
 * the constructor decides from the context and the packet's integrity result whether to open the
 * block, then decodes the payloads inside, which may be CRYPTO payloads again. Bytes kept from a
 * received block are written back unchanged by encode().
 */
#include "comm/packet/payloadcrypto.h"

#include <algorithm>
#include <ostream>

#include "base/log.h"
#include "crypto/cryptocontext.h"
#include "util/buffer_printers.h"
#include "util/buffer.h"

TELVO_LOG_MODULE(PROTOCOL);

namespace telvo {

namespace {

constexpr unsigned CODE_LENGTH = 2;
constexpr unsigned FIXED = Payload::HEADER_LENGTH + CODE_LENGTH;

// A received CRYPTO payload may hold further CRYPTO payloads. The null suites cost only six
// bytes a level, so one datagram could otherwise nest thousands of levels deep: every level is
// decoded, copied, printed and released recursively, which exhausts the stack.
constexpr unsigned MAX_NESTING = 8;
// Decoding recurses through Payload::create(), which carries no depth, so the count is kept here.
// Being per thread, it is not disturbed by decoding elsewhere.
thread_local unsigned nestingDepth = 0;

// Counts one level for as long as it is in scope, so the count also drops when an exception leaves
// the scope. A copy would count down without having counted up, hence no copying.
struct NestingLevel {
    NestingLevel() { ++nestingDepth; }
    ~NestingLevel() { --nestingDepth; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
};

}  // namespace

PayloadCrypto::PayloadCrypto(code_t code, const boost::shared_ptr<CryptoContext>& context,
                             const std::shared_ptr<Buffer>& data)
    : Payload(CRYPTO, 0, FIXED, CryptoContext::valid(code) ? ENCODABLE : CREATED), code_(code), context_(context) {
    // Without data this is an empty container of length FIXED that insertPayload() fills.
    if (!data) return;
    rawOut_.emplace(data->start(), data->size());
    // Raw data may only go out under the suite the context has chosen for data, and every such
    // suite except CRYPT_W_NULL_DATA needs a shared key. Otherwise the payload stays CREATED and
    // isEncodable() is false.
    if (!context || context->dataCode != code || (code != CryptoContext::CRYPT_W_NULL_DATA && !context->hasSharedKeyCrypto())) {
        setState(CREATED);
        return;
    }
    const unsigned s = data->size();
    const unsigned l = CryptoContext::requiredLength(code, s);
    // Testing s by itself keeps a huge size from slipping through if the required length wraps.
    // The sum holds 16 bytes in reserve: l = 65513 gives 6 + 65513 + 16 = 65535 and passes, 65514
    // does not.
    if (s > MAX_LENGTH || l + FIXED + 16 > MAX_LENGTH) {
        TLOG_FATAL << "Data buffer size too large: " << s << ", max is 64KiB minus headers, padding and integrity";
        setState(CREATED);
        return;
    }
    setLength(FIXED + l);
}

// The length is taken before anything is read, so body must hold exactly this payload's bytes
// after its header. The state stays DECODE_ERROR unless one of the branches below changes it.
PayloadCrypto::PayloadCrypto(const IBuffer& body, uint8_t flags, const boost::shared_ptr<CryptoContext>& context,
                             PayloadIntegrity integrity)
    : Payload(CRYPTO, flags, HEADER_LENGTH + body.free(), DECODE_ERROR), context_(context) {
    uint16_t code = 0;
    if (!body.read(code)) {
        TLOG_TRACE << "Decryption failed";
        TLOG(LogMask::user1) << "Decryption failed";
        return;
    }
    code_ = code;
    const unsigned r = body.free();
    const unsigned trailer = CryptoContext::verificationLength(code_);
    // A suite with a trailer is only opened after the packet's trailer has been checked.
    integrityVerified_ = trailer == 0 || (context && integrity == PayloadIntegrity::verified && code_ == context->dataCode);
    if (!context) {
        TLOG_DEBUG << "CryptoContext is not present";
        // Kept for encode() to pass on as received. A later decrypt() with a context can open it
        // only if the suite has no trailer.
        kept_.emplace(body.getPos(), r);
        setState(DECODE_ENCRYPTED);
    } else if (context->forwarder) {
        // A forwarder does not open the block or keep its bytes; isValid() accepts
        // DECODE_ENCRYPTED for such a context.
        TLOG_TRACE << "Forwarder context";
        setState(DECODE_ENCRYPTED);
    } else if (nestingDepth >= MAX_NESTING) {
        // The outermost payload sees a depth of 0 and the eighth sees 7, so eight levels are
        // opened and the ninth stays at DECODE_ERROR.
        TLOG_ERROR << "CRYPTO payloads nested deeper than " << MAX_NESTING << " levels: not decrypted";
    } else {
        if (!integrityVerified_) {
            TLOG_WARN << "CRYPTO payload under " << CryptoContext::codeName(code_)
                      << " without a checked integrity trailer: not decrypted";
        } else {
            // Must come before decrypt(), which takes its input from kept_.
            kept_.emplace(body.getPos(), r);
            if (decrypt(context)) {
                if (hasPayloads()) readDecryptedPayloads(integrity);
                setState(DECODED);
            }
        }
    }
    // Done in every branch, opened or not, so that the caller's buffer stands at the next payload.
    body.skip(r);
}

PayloadCrypto::~PayloadCrypto() = default;

// Needs decrypted_ to be set. The integrity result of the packet is handed down, so nested CRYPTO
// payloads are judged by the same check. Payload::create() has to consume bytes even when it
// returns null, or the loop would not end.
void PayloadCrypto::readDecryptedPayloads(PayloadIntegrity integrity) {
    TLOG_DEBUG << "readDecryptedPayloads";
    const NestingLevel level;
    IBuffer in(decrypted_->data(), static_cast<unsigned>(decrypted_->size()));
    while (in.free() > 0) {
        std::shared_ptr<Payload> p = Payload::create(in, context_, integrity);
        if (p) inner_.push_back(p);
    }
}

bool PayloadCrypto::insertPayload(const std::shared_ptr<Payload>& payload) {
    if (!payload || payload->type() == VERIFY) return false;
    // The whole content is measured again with the new payload included, because the padding
    // depends on the total. Nothing has been changed yet if the result is too long.
    const unsigned l = CryptoContext::requiredLength(code_, inner_.length() + payload->length());
    if (FIXED + l > MAX_LENGTH) {
        TLOG_ERROR << "Inner payload '" << typeName(payload->type()) << "' would make the CRYPTO payload longer than "
                   << MAX_LENGTH << " bytes";
        return false;
    }
    inner_.push_back(payload);
    // The flag tells the receiver to look for payloads inside; hasPayloads() reads it there.
    setFlags(flags() | FLAG_PAYLOADS);
    setLength(FIXED + lengthEncrypted(0));
    return true;
}

unsigned PayloadCrypto::lengthEncrypted(unsigned n) const {
    // Zero asks for the length of the payloads held in inner_.
    if (n == 0) n = inner_.length();
    const unsigned l = CryptoContext::requiredLength(code_, n);
    // A result of 0 means the suite cannot be sized; encodeBlock() refuses such a length.
    if (l == 0) {
        TLOG_ERROR << "Algorithm NOT IMPLEMENTED code: " << code_ << " len: " << n;
    }
    return l;
}

// Without the flag, a code whose bit 0x08 is clear still counts as holding payloads.
bool PayloadCrypto::hasPayloads() const { return (flags() & FLAG_PAYLOADS) != 0 || (code_ & 0x08) == 0; }

bool PayloadCrypto::isEncodable() const { return state() == ENCODABLE && inner_.isEncodable(); }

// An opened payload is as valid as the payloads inside it. One still encrypted is accepted for a
// forwarder only; without a context it is not valid.
bool PayloadCrypto::isValid() const {
    if (state() == DECODED) return inner_.isValid();
    if (state() == DECODE_ENCRYPTED && context_ && context_->forwarder) return inner_.isValid();
    TLOG_TRACE << "PayloadCrypto bad state: " << state();
    return false;
}

bool PayloadCrypto::encode(OBuffer& out) {
    uint8_t* const begin = out.getPos();
    bool ok = encodeHeader(out) && out.write(static_cast<uint16_t>(code_));
    // Received bytes take precedence over other content and go out as they came, trailer included.
    // They fill the length set by the decoding constructor: header, code and block.
    if (ok && kept_) {
        ok = out.write(kept_->start(), kept_->size());
        if (ok) setState(ENCODABLE);
    } else if (ok) {
        std::vector<uint8_t> scratch;
        const uint8_t* plain = nullptr;
        unsigned n = 0;
        if (rawOut_) {
            ok = context_ && context_->dataCode == code_;
            plain = rawOut_->data();
            n = static_cast<unsigned>(rawOut_->size());
        } else {
            // The scratch buffer has exactly the announced size, and all of it is encrypted, so
            // the inner payloads must write as many bytes as their length() promises.
            scratch.resize(inner_.length());
            OBuffer inner(scratch.data(), static_cast<unsigned>(scratch.size()));
            ok = inner_.encode(inner);
            plain = scratch.data();
            n = static_cast<unsigned>(scratch.size());
        }
        ok = ok && encodeBlock(out, plain, n, lengthEncrypted(n));
    }
    if (!ok) out.goBack(begin);
    return ok;
}

// Writes the protected block of `blockLength` bytes (integrity room included) for n plaintext
// bytes; the payload header and code are already written.
bool PayloadCrypto::encodeBlock(OBuffer& out, const uint8_t* plain, unsigned n, unsigned blockLength) {
    // The length field was fixed when the content was set; the block must fill it exactly.
    if (blockLength == 0 || FIXED + blockLength != length() || out.free() < blockLength) return false;
    switch (code_) {
    case CryptoContext::SIGN_W_NULL:
    case CryptoContext::CRYPT_W_NULL:
    case CryptoContext::CRYPT_W_NULL_DATA: {
        // Raw data has only one null suite; the other two carry inner payloads.
        if (rawOut_ && code_ != CryptoContext::CRYPT_W_NULL_DATA) return false;
        const unsigned room = code_ == CryptoContext::CRYPT_W_NULL_DATA ? 2 : 0;
        // Each pad byte holds the pad count, which decrypt() reads from the last one. With n = 5,
        // a blockLength of 10 and room 2, the pad is 3 bytes of value 3. The required length must
        // leave at least one pad byte, or a content byte would be taken for the count. The room is
        // skipped, not filled.
        const unsigned pad = blockLength - room - n;
        std::vector<uint8_t> block(plain, plain + n);
        block.insert(block.end(), pad, static_cast<uint8_t>(pad));
        return out.write(block) && out.skip(room);
    }
    case CryptoContext::SIGN_W_PRIVATE_PKCS1:
    case CryptoContext::CRYPT_W_PUBLIC_PKCS1:
    case CryptoContext::CRYPT_W_PUBLIC_OAEP: {
        if (!context_) return false;
        // The result is written straight into the packet; skip() below then moves past the whole
        // block.
        const int r = code_ == CryptoContext::SIGN_W_PRIVATE_PKCS1
                          ? context_->encryptWithPrivateKey(code_, plain, n, out.getPos(), blockLength)
                          : context_->encryptWithPublicKey(code_, plain, n, out.getPos(), blockLength);
        if (r < 0) {
            TLOG_TRACE << "Encryption failed";
            return false;
        }
        return out.skip(blockLength);
    }
    case CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256: {
        if (!context_) {
            TLOG_TRACE << "CryptoContext is missing";
            return false;
        }
        // Sealed in place, straight into the packet's bytes.
        const int sealed = context_->encryptWithSharedKey(code_, plain, n, out.getPos(), blockLength - 16);
        if (sealed <= 0) {
            TLOG_TRACE << "Encryption failed";
            return false;
        }
        // The cipher output and the 16 bytes left for integrity must make up the block: a
        // blockLength of 80 needs 64 sealed bytes. A shorter result would leave a gap that the
        // length field does not show.
        if (static_cast<unsigned>(sealed) + 16 != blockLength) return false;
        return out.skip(blockLength);
    }
    default:
        return false;
    }
}

bool PayloadCrypto::getCode(uint32_t& code) const {
    code = code_;
    return true;
}

std::shared_ptr<Payload> PayloadCrypto::getPayload(type_t type, int n, int* count) const {
    std::shared_ptr<Payload> container;
    return inner_.getPayload(type, n, container, count);
}

// Opens the block in kept_ into decrypted_, which is replaced only on success. The context is
// taken over even when opening fails. It is for received payloads; one built from raw data stops
// the program.
bool PayloadCrypto::decrypt(const boost::shared_ptr<CryptoContext>& context) {
    if (rawOut_) TELVO_FATAL_STOP("rawOut_ != 0");
    context_ = context;
    std::optional<PooledBytes> plain;
    // The block without the integrity trailer that ends it.
    const uint8_t* block = kept_ ? kept_->start() : nullptr;
    const unsigned whole = kept_ ? kept_->size() : 0;
    const unsigned trailer = CryptoContext::verificationLength(code_);
    // A block shorter than its trailer gives 0 here instead of a wrapped unsigned value.
    const unsigned s = whole >= trailer ? whole - trailer : 0;
    if (!context || !integrityVerified_) {
        // Only the decoding path, which knows whether the packet's trailer was checked, may open
        // a suite that carries one.
    } else if (code_ == CryptoContext::SIGN_W_NULL || code_ == CryptoContext::CRYPT_W_NULL || code_ == CryptoContext::CRYPT_W_NULL_DATA) {
        TLOG_TRACE << "Decrypting payload as CRYPT_W_NULL_DATA";
        // The last byte is the pad count: 5 content bytes and three of value 3 give s = 8 and a
        // plaintext of 5. A count above s is a failure, while one equal to s leaves an empty
        // plaintext.
        const unsigned pad = s > 0 ? block[s - 1] : 0;
        if (s > 0 && pad <= s) plain.emplace(block, s - pad);
    } else if (code_ == CryptoContext::SIGN_W_PRIVATE_PKCS1 || code_ == CryptoContext::CRYPT_W_PUBLIC_PKCS1 || code_ == CryptoContext::CRYPT_W_PUBLIC_OAEP) {
        TLOG_TRACE << "Context:" << *context;
        PooledBytes out(s);
        if (s > 0) std::fill(out.data(), out.data() + s, uint8_t(0));
        // A 1 in the low two bits of the code selects the peer's public key; otherwise our private
        // key opens the block.
        const int r = (code_ & 3) == 1 ? context->decryptWithRemotePublicKey(code_, block, s, out.data(), s)
                                       : context->decryptWithPrivateKey(code_, block, s, out.data(), s);
        // An empty result counts as a failure here, unlike with the shared key below.
        if (r > 0) {
            out.shrink(static_cast<unsigned>(r));
            plain.emplace(std::move(out));
        }
    } else if (code_ == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
        TLOG(LogMask::verb1) << "Context:" << code_ << " To be decrypted:\n" << BufPH(block, s, 0);
        // The plaintext is never longer than the block it came from.
        PooledBytes out(s);
        const int r = context->decryptWithSharedKey(code_, block, s, out.data(), s);
        // An empty plaintext is a valid result: only a missing one is a failure.
        if (r >= 0) {
            out.shrink(static_cast<unsigned>(r));
            plain.emplace(std::move(out));
        } else {
            TLOG_ERROR << "decryption using shared key failed";
        }
    }
    if (!plain) {
        TLOG_TRACE << "Decryption failed";
        return false;
    }
    decrypted_ = std::move(plain);
    return true;
}

// Gives the caller a copy that outlives this payload; plain() gives a pointer into decrypted_
// instead, which must not be used once the payload is gone or has been decrypted again.
std::shared_ptr<std::vector<uint8_t>> PayloadCrypto::getData() const {
    if (!decrypted_) return {};
    return std::make_shared<std::vector<uint8_t>>(decrypted_->begin(), decrypted_->end());
}

bool PayloadCrypto::plain(const uint8_t*& data, unsigned& length) const {
    if (!decrypted_) return false;
    data = decrypted_->data();
    length = static_cast<unsigned>(decrypted_->size());
    return true;
}

void PayloadCrypto::print(std::ostream& os) const {
    printHeader(os, "CRYPTO");
    os << "Method       : " << CryptoContext::codeName(code_) << " (context:" << static_cast<const void*>(context_.get())
       << ")\n";
    // Shows the first content found: inner payloads, outgoing raw data, decrypted bytes, then the
    // block as received.
    if (!inner_.empty()) {
        os << "Payloads(emb): -->\n" << inner_ << "Payloads(emb): <--\n";
        return;
    }
    const uint8_t* data = nullptr;
    unsigned shown = 0;
    if (rawOut_) {
        data = rawOut_->data();
        shown = static_cast<unsigned>(rawOut_->size());
    } else if (decrypted_) {
        data = decrypted_->data();
        shown = static_cast<unsigned>(decrypted_->size());
    } else if (kept_) {
        data = kept_->start();
        // The integrity trailer is not part of the content, so it is left out of the bytes shown.
        const unsigned trailer = code_ == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256 ? 16 : code_ == CryptoContext::CRYPT_W_NULL_DATA ? 2 : 0;
        shown = kept_->size() > trailer ? kept_->size() - trailer : 0;
    } else {
        os << " none <--\n";
        return;
    }
    os << "Data(emb): -->";
    if (!rawOut_ && !decrypted_) os << " [tmp:" << kept_->size() << "/" << kept_->used() << "] ";
    os << " (" << shown << " bytes)";
    // The bytes themselves appear only when the CRYPTO log module has these masks on: user4 dumps
    // them all, user3 the first 128. Otherwise just the size is printed.
    if (Log::enabled(Log::CRYPTO, LogMask::user4))
        os << "\n" << BufPH(data, shown, 0) << "Data(emb)";
    else if (Log::enabled(Log::CRYPTO, LogMask::user3))
        os << "\n" << BufPH(data, std::min(shown, 128u), 0) << "Data(emb)";
    os << " <--\n";
}

}  // namespace telvo
