#pragma once

// Payloads shaped as a one-byte sub-type followed by bytes: CERT (a DER certificate), SP_ID and
// CP_ID (identities), DESCR (a description text) and FINGERPRINT (a truncated SHA-256 digest).

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comm/packet/payload.h"

namespace telvo {

class PayloadTypedBuf : public Payload {
public:
    bool encode(OBuffer& out) override;
    void print(std::ostream& os) const override = 0;

    uint8_t subType() const { return subType_; }
    const std::vector<uint8_t>& data() const { return data_; }

protected:
    // Nothing to send yet.
    PayloadTypedBuf(type_t type, uint8_t flags, uint8_t subType);
    PayloadTypedBuf(type_t type, uint8_t flags, uint8_t subType, const uint8_t* bytes, unsigned n);
    PayloadTypedBuf(type_t type, uint8_t flags, uint8_t subType, const std::string& text);
    PayloadTypedBuf(type_t type, const IBuffer& body);

    // The common printed form under the kind's name and the sub-type's name.
    void printTyped(std::ostream& os, const char* name, const char* subTypeName) const;

private:
    uint8_t subType_ = 0;
    std::vector<uint8_t> data_;
};

class PayloadCert : public PayloadTypedBuf {
public:
    enum : uint8_t { X509 = 1 };

    // The certificate's DER form, sub-type the certificate's type.
    explicit PayloadCert(const std::shared_ptr<Certificate>& certificate);
    explicit PayloadCert(const IBuffer& body);
    ~PayloadCert() override;

    // A new certificate parsed from the data; empty when there is none or it does not parse.
    std::shared_ptr<Certificate> getCert() const override;
    void print(std::ostream& os) const override;

private:
    std::shared_ptr<Certificate> certificate_;
};

class PayloadSPId : public PayloadTypedBuf {
public:
    // Which kind of identity the text is (CP_ID uses the same values). Within this class the
    // name hides the payload code type.
    enum type_t : uint8_t { MAIL = 1, URL = 2 };

    PayloadSPId(uint8_t subType, const std::string& id);
    explicit PayloadSPId(const IBuffer& body);

    bool getSPId(int& type, std::string& id) const override;
    void print(std::ostream& os) const override;
};

class PayloadCPId : public PayloadTypedBuf {
public:
    PayloadCPId(uint8_t subType, const std::string& id);
    explicit PayloadCPId(const IBuffer& body);

    bool getCPId(int& type, std::string& id) const override;
    void print(std::ostream& os) const override;
};

class PayloadDescr : public PayloadTypedBuf {
public:
    enum : uint8_t { VERSION_TEXT = 1, URL = 2 };

    PayloadDescr(uint8_t subType, const std::string& text);
    explicit PayloadDescr(const IBuffer& body);

    bool getDescr(uint8_t& type, std::vector<uint8_t>& descr) const override;
    void print(std::ostream& os) const override;
};

class PayloadFingerprint : public PayloadTypedBuf {
public:
    enum : uint8_t { TRUNCATED_SHA256 = 1 };
    typedef std::array<uint8_t, 16> fingerprint_t;

    explicit PayloadFingerprint(const fingerprint_t& fingerprint);
    // Keeps the first 16 bytes of a full SHA-256 digest.
    explicit PayloadFingerprint(const std::array<uint8_t, 32>& digest);
    explicit PayloadFingerprint(const IBuffer& body);

    bool getFingerprint(uint8_t& type, std::vector<uint8_t>& data) const;
    // Present for a truncated SHA-256 of at least 16 bytes.
    std::optional<fingerprint_t> toFingerprint() const;
    void print(std::ostream& os) const override;
};

}  // namespace telvo
