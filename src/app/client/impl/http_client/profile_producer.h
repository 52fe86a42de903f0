#pragma once

// Profile producers: a new key pair and signing request from the certificate store, the request
// signed by the portal, the signed certificate saved next to the key. One producer per
// profile; the kinds differ in the store list, the form and how the portal's answer is read.
//
//   telvo::UserPasswordClientProfileProducer producer(host, email, keyPassword, portalPassword);
//   int ec = 0;
//   std::string message;
//   if (!producer.createProfile(ec, message)) ... ec, message ...
//
// Between the request and a successful save the store holds a pending key (".tpk"); every
// failure after the request removes it again.

#include <string>
#include <vector>

namespace telvo {

class CertFileCache;
class PortalForm;

class AbstractProfileProducer {
public:
    explicit AbstractProfileProducer(const std::string& portalHost);
    virtual ~AbstractProfileProducer();
    AbstractProfileProducer(const AbstractProfileProducer&) = delete;
    AbstractProfileProducer& operator=(const AbstractProfileProducer&) = delete;

    // On success ec is 0 and the profile is in the store.
    bool createProfile(int& ec, std::string& errorText);

protected:
    virtual bool createCsr(std::string& csr, int& ec, std::string& errorText) = 0;
    virtual void cleanupCsr() = 0;
    virtual bool submitRequest(const std::string& csr, std::string& response) = 0;
    virtual bool parseResponse(const std::string& response, std::vector<std::string>& lines, unsigned& certIndex,
                               int& ec, std::string& errorText) = 0;
    virtual bool saveCert(const std::string& dataDir, const std::string& certificate, int& ec,
                          std::string& errorText) = 0;

    bool getDataDir(std::string& dataDir, int& ec, std::string& errorText);
    static bool validateCertResult(int result, int& ec, std::string& errorText);
    static bool doSaveCert(CertFileCache& cache, const std::string& certificate, const std::string& fileName,
                           const std::string& requestedId, int& ec, std::string& errorText);
    static bool validateResponse(const std::vector<std::string>& lines, std::string& errorText, unsigned certIndex);
    // The certificate: the answer from the start of line `certIndex` on, as the one reading of
    // the answer (readAnswer) found it.
    bool extractCert(const std::string& response, const std::vector<std::string>& lines, unsigned certIndex,
                     std::string& certificate, std::string& errorText) const;
    // Splits the portal's answer into its non-empty lines, remembering where each starts.
    std::vector<std::string> readAnswer(const std::string& response);
    // Posts the form to the portal path of the configuration key's value; true with the body of
    // a 2xx answer.
    bool post(const std::string& path, const PortalForm& form, std::string& response);

    std::string portalHost_;
    std::vector<size_t> answerOffsets_;
};

// The client kinds share the user list, the e-mail address as the profile's id and the
// portal's register path; they differ in the form.
class ClientProfileProducer : public AbstractProfileProducer {
protected:
    ClientProfileProducer(const std::string& portalHost, const std::string& email, const std::string& keyPassword);
    bool createCsr(std::string& csr, int& ec, std::string& errorText) override;
    void cleanupCsr() override;
    bool saveCert(const std::string& dataDir, const std::string& certificate, int& ec,
                  std::string& errorText) override;
    // Validates with certificate index 2; `refusedEc` is set when the portal refused (0 keeps ec).
    bool parseClientResponse(const std::string& response, std::vector<std::string>& lines, unsigned& certIndex,
                             int refusedEc, int& ec, std::string& errorText);

    std::string email_;
    std::string keyPassword_;
};

// A client profile made with an invitation token.
class TokenClientProfileProducer : public ClientProfileProducer {
public:
    TokenClientProfileProducer(const std::string& portalHost, const std::string& email, const std::string& password,
                               const std::string& token);

protected:
    bool submitRequest(const std::string& csr, std::string& response) override;
    bool parseResponse(const std::string& response, std::vector<std::string>& lines, unsigned& certIndex, int& ec,
                       std::string& errorText) override;

private:
    std::string token_;
};

// A client profile for an existing portal account.
class UserPasswordClientProfileProducer : public ClientProfileProducer {
public:
    UserPasswordClientProfileProducer(const std::string& portalHost, const std::string& email,
                                      const std::string& keyPassword, const std::string& portalPassword);

protected:
    bool submitRequest(const std::string& csr, std::string& response) override;
    bool parseResponse(const std::string& response, std::vector<std::string>& lines, unsigned& certIndex, int& ec,
                       std::string& errorText) override;

private:
    std::string portalPassword_;
};

// A device profile; the portal assigns the device's host name, which names the stored files.
class UserPasswordDeviceProfileProducer : public AbstractProfileProducer {
public:
    UserPasswordDeviceProfileProducer(const std::string& portalHost, const std::string& email,
                                      const std::string& keyPassword, const std::string& portalPassword,
                                      const std::string& description);

    bool getGeneratedHostname(std::string& hostname) const;
    // 32 letters a-z.
    static void generateRandomFilename(std::string& name);

protected:
    bool createCsr(std::string& csr, int& ec, std::string& errorText) override;
    void cleanupCsr() override;
    bool submitRequest(const std::string& csr, std::string& response) override;
    bool parseResponse(const std::string& response, std::vector<std::string>& lines, unsigned& certIndex, int& ec,
                       std::string& errorText) override;
    bool saveCert(const std::string& dataDir, const std::string& certificate, int& ec,
                  std::string& errorText) override;

private:
    std::string email_;
    std::string keyPassword_;
    std::string portalPassword_;
    std::string description_;
    std::string generatedHostname_;
    bool hasGeneratedHostname_ = false;
    std::string csrFileName_;
};

}  // namespace telvo
