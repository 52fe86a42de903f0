/*
 * Holds the crypto codes, certificates and shared key of one context and runs the RSA and
 * shared-key operations with them. An RSA call first obtains a checked key from localKeyFor or
 * remoteKeyFor, then passes through encryptChunks or decryptChunks, which work in 128-byte blocks.
 * AES calls need a cipher installed beforehand by initSharedKey or an initUtelvoSharedKey
 * overload, and use a pointer copied under the mutex. That mutex covers the remote and unconfirmed
 * certificates and the cipher; the local certificate and the code fields are read without it.
 */
#include "crypto/cryptocontext.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "base/configuration.h"
#include "base/log.h"
#include "crypto/openssl_util.h"
#include "crypto/prf.h"

TELVO_LOG_MODULE(CRYPTO);

namespace telvo {

namespace {

// Hooks the library into OpenSSL when it is loaded.
struct OpenSSLLifetime {
    OpenSSLLifetime() { openSSLSetup(); }
    ~OpenSSLLifetime() { openSSLTeardown(); }
};
// Constructed during static initialisation, whose order across source files is not fixed, so
// static constructors in other files cannot count on OpenSSL being set up already.
const OpenSSLLifetime openSSLLifetime;

constexpr unsigned rsaBlock = 128;      // RSA-1024, fixed by the wire
// PKCS#1 v1.5 padding takes at least 11 bytes, so 116 stays within the 117 that a 128-byte block
// can carry. OAEP costs two SHA-1 digests and two bytes: 128 - 2 * 20 - 2 = 86.
constexpr unsigned pkcs1Chunk = 116;    // plaintext per block, PKCS#1 v1.5
constexpr unsigned oaepChunk = 86;      // plaintext per block, OAEP with SHA-1
constexpr unsigned sharedKeyLength = 96;

struct CodeInfo {
    CryptoContext::code_t code;
    const char* name;
};

// Being listed makes a code valid() and gives it a name, but says nothing of its use: HASH_SUM is
// valid, yet requiredLength returns 0 for it.
const CodeInfo codeTable[] = {
    {CryptoContext::SIGN_W_NULL, "SIGN_W_NULL"},
    {CryptoContext::CRYPT_W_NULL, "CRYPT_W_NULL"},
    {CryptoContext::HASH_SUM, "HASH_SUM"},
    {CryptoContext::CRYPT_W_NULL_DATA, "CRYPT_W_NULL_DATA"},
    {CryptoContext::SIGN_W_PRIVATE_PKCS1, "SIGN_W_PRIVATE_PKCS1"},
    {CryptoContext::CRYPT_W_PUBLIC_PKCS1, "CRYPT_W_PUBLIC_PKCS1"},
    {CryptoContext::CRYPT_W_PUBLIC_OAEP, "CRYPT_W_PUBLIC_OAEP"},
    {CryptoContext::HASH_SHA1, "HASH_SHA1"},
    {CryptoContext::HASH_HMAC_SHA1, "HASH_HMAC_SHA1"},
    {CryptoContext::CRYPT_W_BF_HMAC_SHA1, "CRYPT_W_BF_HMAC_SHA1"},
    {CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, "CRYPT_W_AES_CBC_HMAC_SHA256"},
};

const CodeInfo* findCode(CryptoContext::code_t code) {
    for (const CodeInfo& info : codeTable) {
        if (info.code == code) {
            return &info;
        }
    }
    return nullptr;
}

// Rounds up to whole chunks: 117 bytes in chunks of 116 give (117 + 115) / 116 = 2 blocks, so 256
// bytes, while 116 bytes give 128.
unsigned blocksOf(unsigned n, unsigned chunk) { return (n + chunk - 1) / chunk * rsaBlock; }

struct Hex {
    CryptoContext::code_t value;
};
std::ostream& operator<<(std::ostream& out, Hex h) {
    // std::hex sticks to a stream, so without restoring the flags later numbers in the same log
    // line would come out hexadecimal too.
    const auto flags = out.flags();
    out << std::hex << h.value;
    out.flags(flags);
    return out;
}

// The four raw RSA operations of the handshake, all with explicit padding.
enum class RsaOp { sign, recover, encrypt, decrypt };

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Builds a context for runRsa, which must then be called with the same op. A failed step gives an
// empty pointer, and the callers log the OpenSSL error text. No digest is set for signing, so the
// chunk itself is padded and signed, without a DigestInfo wrapper, and recover yields it back as
// it was.
PkeyCtxPtr newRsaOperation(EVP_PKEY* key, RsaOp op, CryptoContext::code_t code) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) {
        return ctx;
    }
    int started = 0;
    switch (op) {
        case RsaOp::sign:
            started = EVP_PKEY_sign_init(ctx.get());
            break;
        case RsaOp::recover:
            started = EVP_PKEY_verify_recover_init(ctx.get());
            break;
        case RsaOp::encrypt:
            started = EVP_PKEY_encrypt_init(ctx.get());
            break;
        case RsaOp::decrypt:
            started = EVP_PKEY_decrypt_init(ctx.get());
            break;
    }
    const bool oaep = code == CryptoContext::CRYPT_W_PUBLIC_OAEP;
    // started is tested first because the padding can be set only once the operation is
    // initialised. For OAEP both the label digest and the MGF1 digest are set explicitly; if the
    // two ends differ in either, decryption fails.
    if (started != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) != 1 ||
        (oaep && (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
                  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1))) {
        return PkeyCtxPtr();
    }
    return ctx;
}

// On entry *outLength is the room in out; on success it is the number of bytes written.
bool runRsa(EVP_PKEY_CTX* ctx, RsaOp op, uint8_t* out, std::size_t* outLength, const uint8_t* in,
            std::size_t inLength) {
    switch (op) {
        case RsaOp::sign:
            return EVP_PKEY_sign(ctx, out, outLength, in, inLength) == 1;
        case RsaOp::recover:
            return EVP_PKEY_verify_recover(ctx, out, outLength, in, inLength) == 1;
        case RsaOp::encrypt:
            return EVP_PKEY_encrypt(ctx, out, outLength, in, inLength) == 1;
        case RsaOp::decrypt:
            return EVP_PKEY_decrypt(ctx, out, outLength, in, inLength) == 1;
    }
    return false;
}

// The chunk and block arithmetic holds only for 128-byte blocks, so a key of another size is
// refused before any data is processed. A 2048-bit key, for instance, reports 256 and fails here.
bool keySizeOk(EVP_PKEY* key, const char* what) {
    const int size = EVP_PKEY_get_size(key);
    if (size != static_cast<int>(rsaBlock)) {
        TLOG_ERROR << "RSA_size(" << what << ") is " << size << ", it must be " << rsaBlock;
        return false;
    }
    return true;
}

// Input in chunks of `chunk` bytes, each becoming one 128-byte block.
int encryptChunks(const char* name, EVP_PKEY* key, RsaOp op, CryptoContext::code_t code, unsigned chunk,
                  const uint8_t* in, unsigned inLength, uint8_t* out, unsigned outLength) {
    PkeyCtxPtr ctx = newRsaOperation(key, op, code);
    if (!ctx) {
        TLOG_ERROR << openSSLErrorText();
        return -1;
    }
    unsigned consumed = 0;
    unsigned produced = 0;
    unsigned k = 1;
    while (consumed < inLength) {
        // Checked before each block is written, so out is not overrun when the input needs more
        // blocks than it holds.
        if (produced + rsaBlock > outLength) {
            TLOG_ERROR << "Result buffer is too small in " << name << ": " << produced + rsaBlock << ">" << outLength;
            return -1;
        }
        // The last chunk may be short and still becomes a full block: 200 bytes at 116 per chunk
        // are taken as 116 and 84 and produce 256 bytes.
        const unsigned n = std::min(chunk, inLength - consumed);
        std::size_t written = rsaBlock;
        if (!runRsa(ctx.get(), op, out + produced, &written, in + consumed, n) || written != rsaBlock) {
            TLOG_ERROR << openSSLErrorText();
            return -1;
        }
        consumed += n;
        produced += rsaBlock;
        if (consumed < inLength) {
            TLOG_WARN << "Multibuffer " << name << ": " << ++k;
        }
    }
    // Success requires that the blocks fill out exactly; parametersOk sets only the lower bound.
    // For 100 input bytes outLength must be 128, and passing 256 ends in the error below.
    if (consumed == inLength && produced == outLength) {
        return static_cast<int>(outLength);
    }
    TLOG_ERROR << "Bad sizes: " << consumed << " " << inLength << " " << produced << " " << outLength;
    return -1;
}

// Whole 128-byte blocks in, their plaintexts appended to out.
int decryptChunks(const char* name, EVP_PKEY* key, RsaOp op, CryptoContext::code_t code, const uint8_t* in,
                  unsigned inLength, uint8_t* out, unsigned outLength) {
    if (inLength % rsaBlock != 0) {
        TLOG_ERROR << "Input of " << name << " is not a whole number of blocks: " << inLength;
        return -1;
    }
    PkeyCtxPtr ctx = newRsaOperation(key, op, code);
    if (!ctx) {
        TLOG_ERROR << openSSLErrorText();
        return -1;
    }
    // Each plaintext lands here first, because the room left in out may be less than a block
    // although the plaintext would fit. verifyCertificate, for one, passes an out of only 116
    // bytes.
    uint8_t scratch[rsaBlock];
    unsigned produced = 0;
    int result = 0;
    for (unsigned offset = 0, k = 1; offset < inLength; offset += rsaBlock) {
        std::size_t j = sizeof(scratch);
        if (!runRsa(ctx.get(), op, scratch, &j, in + offset, rsaBlock)) {
            TLOG_ERROR << openSSLErrorText();
            result = -1;
            break;
        }
        // The subtraction cannot wrap, since this same test keeps produced at or below outLength
        // in every earlier round.
        if (outLength - produced < j) {
            TLOG_ERROR << "Result buffer is too small in " << name << ": " << produced + j << ">" << outLength;
            result = -1;
            break;
        }
        std::memcpy(out + produced, scratch, j);
        produced += static_cast<unsigned>(j);
        if (offset + rsaBlock < inLength) {
            TLOG_WARN << "Multibuffer " << name << ": " << ++k;
        }
    }
    // scratch holds plaintext, so it is wiped after success and failure alike. On failure the
    // blocks already copied to out are wiped as well, which is why errors leave the loop by break
    // and not by return.
    cleanse(scratch, sizeof(scratch));
    if (result < 0) {
        cleanse(out, produced);
        return -1;
    }
    return static_cast<int>(produced);
}

// The parameter check shared by the four RSA operations.
bool parametersOk(CryptoContext::code_t code, const uint8_t* in, unsigned inLength, const uint8_t* out,
                  unsigned outLength, bool encrypting) {
    if (in == nullptr || out == nullptr || inLength == 0 || outLength == 0) {
        TLOG_ERROR << "Buffers must be nonzero";
        return false;
    }
    // When decrypting, the plaintext length is known only once the padding is removed, so the
    // check for room is left to decryptChunks.
    if (!encrypting) {
        return true;
    }
    const unsigned required = CryptoContext::requiredLength(code, inLength);
    if (required == 0) {
        TLOG_ERROR << "Algorithm not supported: " << code;
        return false;
    }
    if (outLength < required) {
        TLOG_ERROR << "Resultbuffer too small: " << outLength << ", required: " << required;
        return false;
    }
    return true;
}

// This and isPrivateKeySignature are the CodeCheck functions that tie each RSA direction to its
// codes. A nonzero requiredLength would not be enough, because CRYPT_W_NULL has one too.
bool isPublicKeyEncryption(CryptoContext::code_t code) {
    if (code == CryptoContext::CRYPT_W_PUBLIC_PKCS1 || code == CryptoContext::CRYPT_W_PUBLIC_OAEP) {
        return true;
    }
    TLOG_ERROR << "code must be CRYPT_W_PUBLIC_PKCS1 or CRYPT_W_PUBLIC_OAEP, it is: " << code;
    return false;
}

bool isPrivateKeySignature(CryptoContext::code_t code) {
    if (code == CryptoContext::SIGN_W_PRIVATE_PKCS1) {
        return true;
    }
    TLOG_ERROR << "code must be SIGN_W_PRIVATE_PKCS1, it is: " << code;
    return false;
}

// Adds up the bytes and keeps the low 16 bits: 300 bytes of 0xFF sum to 76500, which becomes 76500
// - 65536 = 10964.
uint16_t byteSum(const uint8_t* data, unsigned length) {
    uint32_t sum = 0;
    for (unsigned i = 0; i < length; ++i) {
        sum += data[i];
    }
    return static_cast<uint16_t>(sum & 0xFFFF);
}

}  // namespace

bool CryptoContext::valid(code_t code) { return findCode(code) != nullptr; }

const char* CryptoContext::codeName(code_t code) {
    const CodeInfo* info = findCode(code);
    return info != nullptr ? info->name : "UNKNOWN";
}

// Output size for n input bytes, or 0 for a code that has none. The masks round down before the
// constant is added, so an exact multiple still grows: with AES, 16 and 20 bytes both give 16 + 48
// = 64. The RSA codes round up instead, so a full chunk adds no extra block.
unsigned CryptoContext::requiredLength(code_t code, unsigned n) {
    switch (code) {
        case SIGN_W_NULL:
            return (n & ~127u) + 128;
        case CRYPT_W_NULL:
            return (n & ~1u) + 2;
        case CRYPT_W_NULL_DATA:
            return (n & ~1u) + 4;
        case SIGN_W_PRIVATE_PKCS1:
        case CRYPT_W_PUBLIC_PKCS1:
            return blocksOf(n, pkcs1Chunk);
        case CRYPT_W_PUBLIC_OAEP:
            return blocksOf(n, oaepChunk);
        case CRYPT_W_BF_HMAC_SHA1:
            return (n & ~7u) + 28;
        case CRYPT_W_AES_CBC_HMAC_SHA256:
            return (n & ~15u) + 48;
        default:
            return 0;
    }
}

// Returns 0 both for codes without an integrity field and for unknown ones. For AES the integrity
// methods report the cipher's own integritySize and do not consult this value.
unsigned CryptoContext::verificationLength(code_t code) {
    switch (code) {
        case CRYPT_W_NULL_DATA:
            return 2;
        case CRYPT_W_BF_HMAC_SHA1:
            return 12;
        case CRYPT_W_AES_CBC_HMAC_SHA256:
            return 16;
        default:
            return 0;
    }
}

boost::shared_ptr<CryptoContext> CryptoContext::create() { return boost::shared_ptr<CryptoContext>(new CryptoContext()); }

boost::shared_ptr<CryptoContext> CryptoContext::createNullCrypto() {
    boost::shared_ptr<CryptoContext> context = create();
    // Only the data code changes. The handshake codes stay at the RSA set chosen by the
    // constructor, and in this mode initSharedKey succeeds without installing a key.
    context->setDataMode(CRYPT_W_NULL_DATA);
    return context;
}

CryptoContext::CryptoContext()
    : signSPAttach(0),
      signSPConnect(0),
      cryptSPConnect(0),
      hashCode(0),
      dataCode(CRYPT_W_BF_HMAC_SHA1),
      forwarder(false),
      initiator(false),
      secretKey(Prf::HMAC_SHA1) {
    TLOG_TRACE << "CONSTRUCT CRYPTOCONTEXT[" << this << "] code=0x" << Hex{CRYPT_W_BF_HMAC_SHA1};
    // Fills the four handshake codes, which the initialiser list only zeroes. dataCode starts as
    // CRYPT_W_BF_HMAC_SHA1, for which initSharedKey returns false, so setDataMode has to come
    // before it.
    setHandshakeMode(false);
}

CryptoContext::~CryptoContext() = default;

// Turning the mode on selects the NULL codes and the plain sum; turning it off selects RSA and
// HMAC. dataCode is independent of this switch.
void CryptoContext::setHandshakeMode(bool on) {
    if (on) {
        signSPAttach = SIGN_W_NULL;
        signSPConnect = SIGN_W_NULL;
        cryptSPConnect = CRYPT_W_NULL;
        hashCode = HASH_SUM;
    } else {
        signSPAttach = SIGN_W_PRIVATE_PKCS1;
        signSPConnect = SIGN_W_PRIVATE_PKCS1;
        cryptSPConnect = CRYPT_W_PUBLIC_PKCS1;
        hashCode = HASH_HMAC_SHA1;
    }
}

// A refused code leaves dataCode as it was. With encryptionRequired only AES passes, so the
// checksum mode cannot be set on such a connection.
bool CryptoContext::setDataMode(code_t code, bool encryptionRequired) {
    if (code != CRYPT_W_NULL_DATA && code != CRYPT_W_BF_HMAC_SHA1 && code != CRYPT_W_AES_CBC_HMAC_SHA256) {
        TLOG_ERROR << "Data crypto code '" << code << "(0x" << Hex{code} << ") not supported";
        return false;
    }
    if (encryptionRequired && code != CRYPT_W_AES_CBC_HMAC_SHA256) {
        TLOG_ERROR << "Data crypto code '" << code << "(0x" << Hex{code} << ") refused, this connection must be encrypted";
        return false;
    }
    TLOG_TRACE << "setDataMode [" << this << "] code=0x" << Hex{code};
    dataCode = code;
    return true;
}

unsigned CryptoContext::requiredKeyLength() const {
    return dataCode == CRYPT_W_AES_CBC_HMAC_SHA256 ? sharedKeyLength : 72;
}

// A problem with the local certificate does not return at once, so a missing remote certificate is
// logged in the same pass. The order of the local tests matters: verifyKey is reached only when a
// private key is present.
bool CryptoContext::verify(bool needRemote) const {
    bool result = false;
    if (!localCertificate || !localCertificate->isSet()) {
        TLOG_WARN << "No local certificate set";
    } else if (!localCertificate->hasPrivateKey()) {
        TLOG_WARN << "No private key set";
    } else if (!localCertificate->verifyKey()) {
        TLOG_WARN << "Publickey and privatekey does not match";
    } else {
        result = true;
    }
    if (needRemote) {
        CertificatePtr remote = getRemoteCertificate();
        if (!remote || !remote->isSet()) {
            TLOG_WARN << "No remote certificate set";
            return false;
        }
    }
    return result;
}

bool CryptoContext::isServer(bool needRemote) const {
    if (!verify(needRemote)) {
        TLOG_WARN << "ServerPeerContext verification failed on current context";
        return false;
    }
    return true;
}

bool CryptoContext::isClient(bool needRemote) const {
    bool result = verify(needRemote);
    // result must be tested first, because only a successful verify guarantees that
    // localCertificate is not null here.
    if (result && !localCertificate->isClient()) {
        TLOG_ERROR << "Not a Client certificate";
        result = false;
    }
    if (!result) {
        TLOG_WARN << "ClientPeerContext verification failed on current context";
    }
    return result;
}

namespace {

typedef bool (*CodeCheck)(CryptoContext::code_t);

// The own private key for an RSA operation, after the checks both directions share; null
// when one fails (logged).
EVP_PKEY* localKeyFor(const CertificatePtr& local, CryptoContext::code_t code, const uint8_t* in, unsigned inLength,
                      const uint8_t* out, unsigned outLength, bool encrypting, CodeCheck codeOk) {
    if (!local) {
        TLOG_ERROR << "No local certificate";
        return nullptr;
    }
    if (!parametersOk(code, in, inLength, out, outLength, encrypting) || !codeOk(code)) {
        return nullptr;
    }
    // This pointer is borrowed from the certificate, which must therefore stay alive until the RSA
    // call that uses the key has ended.
    EVP_PKEY* key = local->privateKey();
    if (key == nullptr) {
        TLOG_ERROR << "Private key was not set in context";
        return nullptr;
    }
    return keySizeOk(key, "key") ? key : nullptr;
}

// The public key of the confirmed remote certificate, likewise.
EvpPkeyPtr remoteKeyFor(const CertificatePtr& remote, CryptoContext::code_t code, const uint8_t* in,
                        unsigned inLength, const uint8_t* out, unsigned outLength, bool encrypting, CodeCheck codeOk,
                        const char* noX509Text) {
    if (!remote) {
        TLOG_ERROR << "No remote certificate";
        return EvpPkeyPtr();
    }
    if (!parametersOk(code, in, inLength, out, outLength, encrypting) || !codeOk(code)) {
        return EvpPkeyPtr();
    }
    if (!remote->hasX509()) {
        TLOG_ERROR << noX509Text;
        return EvpPkeyPtr();
    }
    // Unlike the private key, this one is owned by the caller, so it stays usable even if another
    // thread replaces the remote certificate in the meantime.
    EvpPkeyPtr key = remote->publicKey();
    if (!key) {
        TLOG_ERROR << "Can't get public key from remote certificate";
        return key;
    }
    return keySizeOk(key.get(), "publicKey") ? std::move(key) : EvpPkeyPtr();
}

}  // namespace

// Signs the data itself, chunk by chunk, with no digest step; decryptWithRemotePublicKey on the
// other side gets the data back out of the signatures.
int CryptoContext::encryptWithPrivateKey(code_t code, const uint8_t* in, unsigned inLength, uint8_t* out,
                                         unsigned outLength) {
    EVP_PKEY* key = localKeyFor(localCertificate, code, in, inLength, out, outLength, true, isPrivateKeySignature);
    if (key == nullptr) {
        return -1;
    }
    return encryptChunks("encryptWithPrivateKey", key, RsaOp::sign, code, pkcs1Chunk, in, inLength, out, outLength);
}

int CryptoContext::decryptWithRemotePublicKey(code_t code, const uint8_t* in, unsigned inLength, uint8_t* out,
                                              unsigned outLength) {
    EvpPkeyPtr key = remoteKeyFor(getRemoteCertificate(), code, in, inLength, out, outLength, false,
                                  isPrivateKeySignature, "Remote certificate not set");
    if (!key) {
        return -1;
    }
    return decryptChunks("decryptWithRemotePublicKey", key.get(), RsaOp::recover, code, in, inLength, out, outLength);
}

int CryptoContext::encryptWithPublicKey(code_t code, const uint8_t* in, unsigned inLength, uint8_t* out,
                                        unsigned outLength) {
    EvpPkeyPtr key = remoteKeyFor(getRemoteCertificate(), code, in, inLength, out, outLength, true,
                                  isPublicKeyEncryption, "No remote certificate");
    if (!key) {
        return -1;
    }
    // The chunk size must match the one requiredLength uses for the code, or the blocks would not
    // fill out as encryptChunks demands: 100 bytes take one block at 116 per chunk but two at 86.
    const unsigned chunk = code == CRYPT_W_PUBLIC_OAEP ? oaepChunk : pkcs1Chunk;
    return encryptChunks("encryptWithPublicKey", key.get(), RsaOp::encrypt, code, chunk, in, inLength, out,
                         outLength);
}

int CryptoContext::decryptWithPrivateKey(code_t code, const uint8_t* in, unsigned inLength, uint8_t* out,
                                         unsigned outLength) {
    EVP_PKEY* key = localKeyFor(localCertificate, code, in, inLength, out, outLength, false, isPublicKeyEncryption);
    if (key == nullptr) {
        return -1;
    }
    return decryptChunks("decryptWithPrivateKey", key, RsaOp::decrypt, code, in, inLength, out, outLength);
}

ByteVectorPtr CryptoContext::encryptWithSharedKey(code_t code, const uint8_t* in, unsigned n) {
    std::shared_ptr<SharedKeyCrypto> cipher = getSharedKeyCrypto();
    if (!cipher) {
        return ByteVectorPtr();
    }
    if (code != CRYPT_W_AES_CBC_HMAC_SHA256) {
        TLOG_ERROR << "Algorithm not implemented: " << code;
        return ByteVectorPtr();
    }
    return cipher->encrypt(in, n);
}

ByteVectorPtr CryptoContext::decryptWithSharedKey(code_t code, const uint8_t* in, unsigned n) {
    if (code != CRYPT_W_AES_CBC_HMAC_SHA256) {
        TLOG_ERROR << "code: " << code << " not supported";
        return ByteVectorPtr();
    }
    std::shared_ptr<SharedKeyCrypto> cipher = getSharedKeyCrypto();
    return cipher ? cipher->decrypt(in, n) : ByteVectorPtr();
}

int CryptoContext::encryptWithSharedKey(code_t code, const uint8_t* in, unsigned n, uint8_t* out, unsigned room) {
    if (code != CRYPT_W_AES_CBC_HMAC_SHA256) {
        TLOG_ERROR << "Algorithm not implemented: " << code;
        return -1;
    }
    std::shared_ptr<SharedKeyCrypto> cipher = getSharedKeyCrypto();
    return cipher ? cipher->encryptInto(in, n, out, room) : -1;
}

int CryptoContext::decryptWithSharedKey(code_t code, const uint8_t* in, unsigned n, uint8_t* out, unsigned room) {
    if (code != CRYPT_W_AES_CBC_HMAC_SHA256) {
        TLOG_ERROR << "code: " << code << " not supported";
        return -1;
    }
    std::shared_ptr<SharedKeyCrypto> cipher = getSharedKeyCrypto();
    return cipher ? cipher->decryptInto(in, n, out, room) : -1;
}

// Returns the size of the integrity field, not of the packet. The field is the tail of the length
// bytes passed in, so the caller must reserve it beforehand.
int CryptoContext::insertSharedIntegrity(code_t code, uint8_t* packet, unsigned length) {
    if (packet == nullptr) {
        return -1;
    }
    if (code == CRYPT_W_AES_CBC_HMAC_SHA256) {
        std::shared_ptr<SharedKeyCrypto> cipher = getSharedKeyCrypto();
        return cipher && cipher->insertSharedIntegrity(packet, length) ? static_cast<int>(cipher->integritySize())
                                                                        : -1;
    }
    if (code == CRYPT_W_NULL_DATA && length >= 2) {
        // The sum leaves out its own two bytes and is stored high byte first: a packet of 4 bytes
        // starting 1, 2 has the sum 3 and ends in 0, 3.
        const uint16_t sum = byteSum(packet, length - 2);
        packet[length - 2] = static_cast<uint8_t>(sum >> 8);
        packet[length - 1] = static_cast<uint8_t>(sum & 0xFF);
        return 2;
    }
    return -1;
}

int CryptoContext::verifySharedIntegrity(code_t code, const uint8_t* packet, unsigned length) {
    if (packet == nullptr) {
        return -1;
    }
    if (code == CRYPT_W_AES_CBC_HMAC_SHA256) {
        std::shared_ptr<SharedKeyCrypto> cipher = getSharedKeyCrypto();
        return cipher && cipher->verifySharedIntegrity(packet, length) ? static_cast<int>(cipher->integritySize())
                                                                        : -1;
    }
    // Mirrors insertSharedIntegrity, so the byte order and the range summed must change in both
    // together. A length of exactly 2 is an empty payload, whose sum is 0.
    if (code == CRYPT_W_NULL_DATA && length >= 2) {
        const uint16_t sum = byteSum(packet, length - 2);
        const uint8_t expected[2] = {static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum & 0xFF)};
        return constantTimeEqual(expected, packet + length - 2, 2) ? 2 : -1;
    }
    return -1;
}

bool CryptoContext::installSharedKey(const std::vector<uint8_t>& material, bool initiatorSide) {
    std::shared_ptr<SharedKeyCrypto> cipher = SharedKeyCryptoAES::create(material, initiatorSide);
    std::lock_guard<std::mutex> lock(mutex_);
    // Assigned before the null test, so material that create refuses also removes the former
    // cipher, and later AES calls fail instead of going on under the old key. create runs before
    // the lock is taken, so other threads do not wait for it.
    sharedKeyCrypto_ = cipher;
    if (!cipher) {
        TLOG_ERROR << "Can't initialise AES128_CBC_HMAC_SHA256 crypto scheme";
        return false;
    }
    return true;
}

bool CryptoContext::initSharedKey(bool initiatorSide) {
    initiator = initiatorSide;
    // dataCode decides the outcome: the checksum mode uses no key and leaves an earlier cipher in
    // place, AES installs one from secretKey, and any other code is refused.
    const code_t code = dataCode;
    if (code == CRYPT_W_NULL_DATA) {
        return true;
    }
    if (code != CRYPT_W_AES_CBC_HMAC_SHA256) {
        return false;
    }
    return installSharedKey(secretKey.keyMaterial(), initiatorSide);
}

bool CryptoContext::initUtelvoSharedKey(bool initiatorSide, BufAccess key) {
    // The mode is switched before the key is tried, so it is AES afterwards even when the key is
    // refused.
    dataCode = CRYPT_W_AES_CBC_HMAC_SHA256;
    std::vector<uint8_t> material;
    if (key.begin() != nullptr && key.size() > 0) {
        material.assign(key.begin(), key.begin() + key.size());
    }
    const bool ok = installSharedKey(material, initiatorSide);
    cleanse(material.data(), material.size());
    return ok;
}

// Derives in two steps: prf combines a and b into prk, then prfplus stretches prk with a to 96
// bytes. initiatorSide plays no part in the derivation and goes only to the cipher setup, so both
// peers get the same bytes as long as they pass the same a and b in the same order.
bool CryptoContext::initUtelvoSharedKey(bool initiatorSide, BufAccess a, BufAccess b) {
    const Prf prf(Prf::HMAC_SHA256);
    std::vector<uint8_t> prk = prf.prf(a.begin(), a.size(), b.begin(), b.size());
    std::vector<uint8_t> material;
    if (!prk.empty()) {
        material = prf.prfplus(prk.data(), prk.size(), a.begin(), a.size(), sharedKeyLength);
    }
    cleanse(prk.data(), prk.size());
    // A failed derivation drops any former cipher. It returns before the single-key overload is
    // reached, so dataCode keeps its value in this case.
    if (material.size() != sharedKeyLength) {
        std::lock_guard<std::mutex> lock(mutex_);
        sharedKeyCrypto_.reset();
        TLOG_ERROR << "Can't initialise AES128_CBC_HMAC_SHA256 crypto scheme";
        return false;
    }
    const bool ok = initUtelvoSharedKey(initiatorSide, BufAccess(material.data(), static_cast<unsigned>(material.size())));
    cleanse(material.data(), material.size());
    return ok;
}

bool CryptoContext::initUtelvoSharedKey(bool initiatorSide, const std::string& text,
                                        const std::array<uint8_t, 16>& value) {
    // The text takes the place of a and so enters both derivation steps, while the 16 bytes take
    // the place of b and enter only the first.
    return initUtelvoSharedKey(initiatorSide, BufAccess(text.data(), static_cast<unsigned>(text.size())),
                               BufAccess(value.data(), static_cast<unsigned>(value.size())));
}

bool CryptoContext::initUtelvoSharedKey(bool initiatorSide, const SharedKeyHandshake& handshake) {
    if (!handshake.valid()) {
        std::lock_guard<std::mutex> lock(mutex_);
        sharedKeyCrypto_.reset();
        TLOG_ERROR << "Can't initialise AES128_CBC_HMAC_SHA256 crypto scheme";
        return false;
    }
    // Both pairs are joined by role, initiator first, whichever side is local. If one peer swapped
    // a pair, it would derive a different key and neither could read the other's data.
    std::vector<uint8_t> a(handshake.initiatorNonce.begin(), handshake.initiatorNonce.end());
    a.insert(a.end(), handshake.responderNonce.begin(), handshake.responderNonce.end());
    std::vector<uint8_t> b(handshake.initiatorRandom.begin(), handshake.initiatorRandom.end());
    b.insert(b.end(), handshake.responderRandom.begin(), handshake.responderRandom.end());
    const bool ok = initUtelvoSharedKey(initiatorSide, BufAccess(a.data(), static_cast<unsigned>(a.size())),
                                        BufAccess(b.data(), static_cast<unsigned>(b.size())));
    // b is a copy of both random values, so it is wiped before its memory is released.
    cleanse(b.data(), b.size());
    return ok;
}

// Tests that the private key and the certificate's public key belong together by two round trips:
// sign and recover, then encrypt and decrypt. One certificate plays both the local and the remote
// part. A null certificate, a missing private key or a key that is not 1024 bits long gives false
// at the first step.
bool CryptoContext::verifyCertificate(const CertificatePtr& certificate) {
    CryptoContext context;
    context.localCertificate = certificate;
    context.setRemoteCertificate(certificate);
    // Exactly one PKCS#1 chunk, holding 0 to 115, so its encrypted form fills the 128 bytes of
    // sealed as encryptChunks requires.
    uint8_t block[pkcs1Chunk];
    for (unsigned i = 0; i < pkcs1Chunk; ++i) {
        block[i] = static_cast<uint8_t>(i);
    }
    uint8_t sealed[rsaBlock];
    uint8_t opened[pkcs1Chunk];

    TLOG_TRACE << "Testing Certificate, SIGN_W_PRIVATE_PKCS1";
    if (context.encryptWithPrivateKey(SIGN_W_PRIVATE_PKCS1, block, sizeof(block), sealed, sizeof(sealed)) < 1) {
        return false;
    }
    TLOG_TRACE << "Testing Certificate, decrypting";
    if (context.decryptWithRemotePublicKey(SIGN_W_PRIVATE_PKCS1, sealed, sizeof(sealed), opened, sizeof(opened)) !=
            static_cast<int>(sizeof(block)) ||
        std::memcmp(opened, block, sizeof(block)) != 0) {
        return false;
    }
    TLOG_TRACE << "Testing Certificate, CRYPT_W_PUBLIC_PKCS1";
    if (context.encryptWithPublicKey(CRYPT_W_PUBLIC_PKCS1, block, sizeof(block), sealed, sizeof(sealed)) < 1) {
        return false;
    }
    TLOG_TRACE << "Testing Certificate, decrypting";
    return context.decryptWithPrivateKey(CRYPT_W_PUBLIC_PKCS1, sealed, sizeof(sealed), opened, sizeof(opened)) ==
               static_cast<int>(sizeof(block)) &&
           std::memcmp(opened, block, sizeof(block)) == 0;
}

CertificatePtr CryptoContext::getRemoteCertificate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remoteCertificate_;
}

void CryptoContext::setRemoteCertificate(const CertificatePtr& certificate) {
    std::lock_guard<std::mutex> lock(mutex_);
    remoteCertificate_ = certificate;
}

CertificatePtr CryptoContext::getUnconfirmedCertificate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unconfirmedCertificate_;
}

void CryptoContext::setUnconfirmedCertificate(const CertificatePtr& certificate) {
    std::lock_guard<std::mutex> lock(mutex_);
    unconfirmedCertificate_ = certificate;
}

// One lock spans both writes, so no other thread can get in between them. The fields are set
// directly because setRemoteCertificate would lock the same non-recursive mutex again. The
// argument is not compared with the unconfirmed certificate; choosing the right one is up to the
// caller.
void CryptoContext::confirmRemoteCertificate(const CertificatePtr& certificate) {
    std::lock_guard<std::mutex> lock(mutex_);
    remoteCertificate_ = certificate;
    unconfirmedCertificate_.reset();
}

bool CryptoContext::hasSharedKeyCrypto() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sharedKeyCrypto_ != nullptr;
}

// The copied pointer keeps the cipher alive through the caller's whole operation even if
// installSharedKey replaces it meanwhile, and the mutex need not be held during encryption.
std::shared_ptr<SharedKeyCrypto> CryptoContext::getSharedKeyCrypto() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sharedKeyCrypto_;
}

namespace {

void printCertificate(std::ostream& out, const char* label, const CertificatePtr& certificate) {
    out << "  Certificate " << label << ": ";
    // A certificate that holds only DER bytes is shown as "none" too.
    if (!certificate || !certificate->hasX509()) {
        out << "none";
    } else {
        out << certificate->getUserId();
        if (certificate->hasPrivateKey()) {
            out << " + key";
        }
        if (certificate->isClient()) {
            out << " + client";
        }
    }
    out << "\n";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const CryptoContext& context) {
    out << "  signSPAttach  : " << CryptoContext::codeName(context.signSPAttach) << "\n";
    out << "  signSPConnect : " << CryptoContext::codeName(context.signSPConnect) << "\n";
    out << "  cryptSPConnect: " << CryptoContext::codeName(context.cryptSPConnect) << "\n";
    printCertificate(out, "Local      ", context.localCertificate);
    // Each getter takes the lock for itself, so the two lines may show states from before and
    // after a concurrent confirmRemoteCertificate.
    printCertificate(out, "Remote     ", context.getRemoteCertificate());
    printCertificate(out, "Unconfirmed", context.getUnconfirmedCertificate());
    return out;
}

}  // namespace telvo
