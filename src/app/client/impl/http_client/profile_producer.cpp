/*
 * Creates a key and signing request in the certificate store, has the portal sign it and stores
 * the resulting certificate. createProfile() fixes the order of the steps, and the derived
 * producers fill in the store list, the form and the reading of the answer. The steps are tied
 * together by members: readAnswer() leaves line offsets for extractCert(), and the device kind
 * carries its temporary file name from createCsr() to saveCert() or cleanupCsr(). Each step opens
 * the store anew from the data directory, so the pending key passes between them on disk.
 */
#include "app/client/impl/http_client/profile_producer.h"

#include <filesystem>
#include <system_error>

#include "app/client/impl/http_client/portal_request.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate_store.h"
#include "crypto/random.h"
#include "util/http_utils.h"
#include "util/util.h"

TELVO_LOG_MODULE(APP);

namespace telvo {

namespace {

// An array, not a pointer, because extractCert() takes its length with sizeof: 28 bytes, less the
// terminating null, gives the 27 characters compared.
const char kPemCertificateBoundary[] = "-----BEGIN CERTIFICATE-----";
// Go on when a key file of the name exists: the pending key is a ".tpk" beside it.
constexpr int kCsrFlags = CertFileCache::csrOverwriteKey;

// An id that names profile files must be usable as one plain file name as it is.
bool isSafeProfileId(const std::string& id) {
    return CertFileCache::isPlainName(id) && !CertFileCache::toFileName(std::string(), id).empty();
}

}  // namespace

// ---- AbstractProfileProducer ----

AbstractProfileProducer::AbstractProfileProducer(const std::string& portalHost) : portalHost_(portalHost) {}

AbstractProfileProducer::~AbstractProfileProducer() = default;

// Runs the steps in a fixed order and stops at the first that fails. A failed createCsr() returns
// without cleanup and with its own code and text; every later failure goes through fail(), which
// removes the pending key. On success errorText still holds the placeholder set below, so it may
// be read only after false.
bool AbstractProfileProducer::createProfile(int& ec, std::string& errorText) {
    std::string csr;
    if (!createCsr(csr, ec, errorText)) {
        TLOG_ERROR << "createCsr failed: " << errorText;
        return false;
    }
    // Defaults for steps that return false without a code or text of their own. submitRequest()
    // and extractCert() never set ec, the token kind leaves it alone when the portal refuses, and
    // a failed rename in the device's saveCert() sets neither, so these values are what the caller
    // then sees.
    ec = portal_event::CERT_SIGNING_ERROR;
    errorText = "(internal error)";
    // Captures by reference, so it logs the text the failing step has just written. It returns
    // false so that each step can log, clean up and leave in one statement.
    auto fail = [&](const char* step) {
        TLOG_ERROR << step << " failed: " << errorText;
        cleanupCsr();
        return false;
    };
    std::string response;
    if (!submitRequest(csr, response)) {
        errorText = "Error submitting certificate request";
        return fail("submitRequest");
    }
    if (response.empty()) {
        errorText = "Empty response from server.";
        return fail("parse");
    }
    TLOG_DEBUG << "Got response from signing server: " << printableExcerpt(response);
    std::vector<std::string> lines;
    unsigned certIndex = 0;
    // Must come before extractCert(): it chooses certIndex and, through readAnswer(), records the
    // offsets that extractCert() cuts at.
    if (!parseResponse(response, lines, certIndex, ec, errorText)) return fail("parseResponse");
    std::string certificate;
    if (!extractCert(response, lines, certIndex, certificate, errorText)) return fail("extractCert");
    std::string dataDir;
    if (!getDataDir(dataDir, ec, errorText)) return fail("getDataDir");
    if (!saveCert(dataDir, certificate, ec, errorText)) return fail("saveCert");
    ec = 0;
    return true;
}

bool AbstractProfileProducer::getDataDir(std::string& dataDir, int& ec, std::string& errorText) {
    if (Environment::accessInstance(false)->getTelvoUserDataDir(dataDir, Configuration::instance->dataDir(false))) {
        return true;
    }
    errorText = "Could not access Telvo data directory";
    TLOG_ERROR << errorText;
    ec = portal_event::DATA_DIR_ACCESS_ERROR;
    return false;
}

// Turns the store's numeric result into the caller's code and text; 0 is success and leaves both
// untouched. The number survives only in the text, so a result of 5 reads "(detailed error is 5)"
// under CERT_CREATION_ERROR.
bool AbstractProfileProducer::validateCertResult(int result, int& ec, std::string& errorText) {
    if (result == 0) return true;
    ec = portal_event::CERT_CREATION_ERROR;
    errorText = "Could not create certificate signing request (detailed error is " + std::to_string(result) + ")";
    return false;
}

// Client profiles pass an empty fileName and the e-mail address as requestedId; the device passes
// its temporary name and an empty id. These must match what createCsr() was given, since the
// certificate belongs to the key made there. On success ec and errorText are left as they were.
bool AbstractProfileProducer::doSaveCert(CertFileCache& cache, const std::string& certificate,
                                         const std::string& fileName, const std::string& requestedId, int& ec,
                                         std::string& errorText) {
    const int result = cache.saveCert(fileName, certificate, true, requestedId);
    if (result == CertFileCache::ok) {
        TLOG_DEBUG << "Certificate saved successfully";
        return true;
    }
    ec = portal_event::CERT_SAVING_ERROR;
    errorText = result == CertFileCache::exists
                    ? std::string("Error: Could not overwrite existing certificate")
                    : "Could not save signed certificate (detailed error is " + std::to_string(result) + ")";
    TLOG_ERROR << errorText;
    return false;
}

bool AbstractProfileProducer::validateResponse(const std::vector<std::string>& lines, std::string& errorText,
                                               unsigned certIndex) {
    if (lines.size() < 2) {
        errorText = "The signing server returned a malformed response (missing header - only found " +
                    std::to_string(lines.size()) + " fields)";
        return false;
    }
    // The status is tested before the full line count because a refusal may consist of just two
    // lines. "7" and "Unknown user" are reported as a failed operation with error code 7, not as a
    // malformed answer.
    if (lines[0] != "0") {
        errorText = "The server operation failed: " + printableExcerpt(lines[1]) + " (error code " +
                    printableExcerpt(lines[0], 20) + ")";
        return false;
    }
    // The index counts from zero, so index 4 needs five lines; an answer of three gives "expected
    // 5 fields, got 3".
    if (lines.size() < certIndex + 1) {
        errorText = "The signing server returned a malformed response (expected " + std::to_string(certIndex + 1) +
                    " fields, got " + std::to_string(lines.size()) + ")";
        return false;
    }
    return true;
}

std::vector<std::string> AbstractProfileProducer::readAnswer(const std::string& response) {
    return answerLines(response, &answerOffsets_);
}

bool AbstractProfileProducer::extractCert(const std::string& response, const std::vector<std::string>& lines,
                                          unsigned certIndex, std::string& certificate,
                                          std::string& errorText) const {
    // The offsets must belong to these very lines. A parseResponse() that fills lines without
    // readAnswer() would end up here.
    if (lines.size() < certIndex + 1 || answerOffsets_.size() != lines.size()) {
        errorText = "Internal error - never here (extractCert)";
        return false;
    }
    // Compares only the start of the line, so trailing characters such as "\r" do not matter, and
    // a line shorter than the boundary is simply unequal.
    if (lines[certIndex].compare(0, sizeof(kPemCertificateBoundary) - 1, kPemCertificateBoundary) != 0) {
        errorText = "The signing server returned a malformed response (missing certificate): [" +
                    printableExcerpt(response) + "]";
        return false;
    }
    // Cuts from the raw answer instead of using lines[certIndex], which is only the BEGIN line;
    // the PEM body spans the lines after it. Whatever follows the certificate is kept as well.
    certificate = response.substr(answerOffsets_[certIndex]);
    TLOG_DEBUG << "Retrieved signed certificate from portal: " << printableExcerpt(certificate);
    return true;
}

// A failed transfer and a status outside 200 to 299 look the same to the caller: false, with
// response untouched.
bool AbstractProfileProducer::post(const std::string& path, const PortalForm& form, std::string& response) {
    auto answer = postPortalForm(portalUrl(portalHost_, path), form);
    if (!answer || answer->status < 200 || answer->status > 299) return false;
    response = answer->body;
    return true;
}

// ---- client kinds ----

ClientProfileProducer::ClientProfileProducer(const std::string& portalHost, const std::string& email,
                                             const std::string& keyPassword)
    : AbstractProfileProducer(portalHost), email_(email), keyPassword_(keyPassword) {}

// The data directory is checked before the address, so when both are bad the caller gets the
// directory error. The address is checked before the store is opened, and nothing has been created
// if it is refused.
bool ClientProfileProducer::createCsr(std::string& csr, int& ec, std::string& errorText) {
    std::string dataDir;
    if (!getDataDir(dataDir, ec, errorText)) return false;
    // The address becomes the profile's file name.
    if (!isSafeProfileId(email_)) {
        ec = portal_event::INVALID_EMAIL_ADDRESS;
        errorText = "The e-mail address cannot name a profile";
        return false;
    }
    CertificateStore store(dataDir);
    CertListUser users(store, true);
    return validateCertResult(users.createCsr(std::string(), email_, keyPassword_, kCsrFlags, csr), ec, errorText);
}

void ClientProfileProducer::cleanupCsr() {
    std::string dataDir;
    // Asks the environment directly, as getDataDir() would log an error and wants an ec and
    // errorText that cleanup does not have. Without a directory there is nothing it can reach, and
    // the first failure stays the one reported.
    if (!Environment::accessInstance(false)->getTelvoUserDataDir(dataDir, Configuration::instance->dataDir(false))) {
        return;
    }
    CertificateStore store(dataDir);
    CertListUser users(store, true);
    users.cleanupCsr(std::string(), email_);
}

bool ClientProfileProducer::saveCert(const std::string& dataDir, const std::string& certificate, int& ec,
                                     std::string& errorText) {
    CertificateStore store(dataDir);
    CertListUser users(store, true);
    return doSaveCert(users, certificate, std::string(), email_, ec, errorText);
}

// A client answer carries the certificate on its third line, index 2, after status and message.
// refusedEc replaces ec for any answer that fails validation, one with too few lines included; 0
// keeps the code createProfile() set beforehand.
bool ClientProfileProducer::parseClientResponse(const std::string& response, std::vector<std::string>& lines,
                                                unsigned& certIndex, int refusedEc, int& ec,
                                                std::string& errorText) {
    lines = readAnswer(response);
    certIndex = 2;
    if (validateResponse(lines, errorText, certIndex)) return true;
    if (refusedEc != 0) ec = refusedEc;
    return false;
}

TokenClientProfileProducer::TokenClientProfileProducer(const std::string& portalHost, const std::string& email,
                                                       const std::string& password, const std::string& token)
    : ClientProfileProducer(portalHost, email, password), token_(token) {}

// The password that protects the new key is also the one sent to the portal here. Password and
// token are both marked secret, so the post goes out only over https.
bool TokenClientProfileProducer::submitRequest(const std::string& csr, std::string& response) {
    PortalForm form;
    form.add("password", keyPassword_, true).add("token", token_, true).add("email", email_).add("csr", csr);
    return post(Configuration::instance->urlUserRegister(false), form, response);
}

bool TokenClientProfileProducer::parseResponse(const std::string& response, std::vector<std::string>& lines,
                                               unsigned& certIndex, int& ec, std::string& errorText) {
    return parseClientResponse(response, lines, certIndex, 0, ec, errorText);
}

UserPasswordClientProfileProducer::UserPasswordClientProfileProducer(const std::string& portalHost,
                                                                     const std::string& email,
                                                                     const std::string& keyPassword,
                                                                     const std::string& portalPassword)
    : ClientProfileProducer(portalHost, email, keyPassword), portalPassword_(portalPassword) {}

// Sends the account password; the key password stays local and is used only in createCsr().
bool UserPasswordClientProfileProducer::submitRequest(const std::string& csr, std::string& response) {
    PortalForm form;
    form.add("password", portalPassword_, true).add("email", email_).add("csr", csr);
    // Uses loggedText(), which leaves out the password; text() would write it to the log.
    TLOG(LogMask::user3) << "Submitting CSR: [" << form.loggedText() << "]";
    return post(Configuration::instance->urlUserRegister(false), form, response);
}

bool UserPasswordClientProfileProducer::parseResponse(const std::string& response, std::vector<std::string>& lines,
                                                      unsigned& certIndex, int& ec, std::string& errorText) {
    return parseClientResponse(response, lines, certIndex, portal_event::PORTAL_LOGIN_FAILURE, ec, errorText);
}

// ---- device kind ----

UserPasswordDeviceProfileProducer::UserPasswordDeviceProfileProducer(const std::string& portalHost,
                                                                     const std::string& email,
                                                                     const std::string& keyPassword,
                                                                     const std::string& portalPassword,
                                                                     const std::string& description)
    : AbstractProfileProducer(portalHost),
      email_(email),
      keyPassword_(keyPassword),
      portalPassword_(portalPassword),
      description_(description) {}

// The name is set as soon as parseResponse() accepts it, before the certificate is extracted and
// saved. True therefore does not mean that the profile is stored; createProfile() has to have
// succeeded too. Without a name, hostname is left untouched.
bool UserPasswordDeviceProfileProducer::getGeneratedHostname(std::string& hostname) const {
    if (!hasGeneratedHostname_) return false;
    hostname = generatedHostname_;
    return true;
}

void UserPasswordDeviceProfileProducer::generateRandomFilename(std::string& name) {
    unsigned char bytes[32];
    Random random(false);
    if (random.random(bytes, sizeof(bytes)) != 1) {
        // The name only has to be unlikely to meet another pending request's.
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    }
    name.clear();
    // Maps each byte to a letter: 0 gives 'a', 27 gives 'b', 255 gives 'v'. The first 22 letters
    // come up slightly more often, which does not matter for a name that only has to differ from
    // others.
    for (unsigned char b : bytes) name += static_cast<char>('a' + b % 26);
}

bool UserPasswordDeviceProfileProducer::createCsr(std::string& csr, int& ec, std::string& errorText) {
    std::string dataDir;
    if (!getDataDir(dataDir, ec, errorText)) return false;
    CertificateStore store(dataDir);
    CertListDevice devices(store);
    // The portal assigns the host name only in its answer, so the key needs a temporary name until
    // then. It is kept in the member before the store is called, because cleanupCsr() and
    // saveCert() find the pending key by it.
    generateRandomFilename(csrFileName_);
    return validateCertResult(devices.createCsr(csrFileName_, description_, keyPassword_, kCsrFlags, csr), ec,
                              errorText);
}

void UserPasswordDeviceProfileProducer::cleanupCsr() {
    std::string dataDir;
    if (!Environment::accessInstance(false)->getTelvoUserDataDir(dataDir, Configuration::instance->dataDir(false))) {
        return;
    }
    CertificateStore store(dataDir);
    CertListDevice devices(store);
    devices.cleanupCsr(csrFileName_, description_);
}

bool UserPasswordDeviceProfileProducer::submitRequest(const std::string& csr, std::string& response) {
    PortalForm form;
    form.add("operation", "create_notoken")
        .add("password", portalPassword_, true)
        .add("email", email_)
        .add("description", description_)
        .add("csr", csr);
    return post(Configuration::instance->urlDeviceRegister(false), form, response);
}

bool UserPasswordDeviceProfileProducer::parseResponse(const std::string& response, std::vector<std::string>& lines,
                                                      unsigned& certIndex, int& ec, std::string& errorText) {
    lines = readAnswer(response);
    certIndex = 4;
    if (!validateResponse(lines, errorText, certIndex)) {
        ec = portal_event::DEVICE_REGISTRATION_FAILED;
        return false;
    }
    // The host name names the profile's files: only a plain host name is taken.
    const std::string& hostname = lines[2];
    // The second test refuses a name that the store's file naming would alter. Otherwise the files
    // could carry a different name from the one getGeneratedHostname() hands out.
    if (!HttpUtils::isSafeHostName(hostname) || CertFileCache::toFileName(hostname, std::string()) != hostname) {
        ec = portal_event::DEVICE_REGISTRATION_FAILED;
        errorText = "The signing server returned a malformed response (unusable host name)";
        return false;
    }
    generatedHostname_ = hostname;
    hasGeneratedHostname_ = true;
    return true;
}

bool UserPasswordDeviceProfileProducer::saveCert(const std::string& dataDir, const std::string& certificate, int& ec,
                                                 std::string& errorText) {
    CertificateStore store(dataDir);
    CertListDevice devices(store);
    // Saved first under the temporary name, where the key from createCsr() waits, and only then
    // renamed to the host name. If the rename fails, ec and errorText keep the defaults from
    // createProfile().
    if (!doSaveCert(devices, certificate, csrFileName_, std::string(), ec, errorText)) return false;
    if (devices.renameCert(csrFileName_, generatedHostname_) == CertFileCache::ok) return true;
    // The profile saved under the temporary name is of no use to anyone: take it away again.
    for (const char* extension : {".crt", ".key"}) {
        std::error_code removeError;
        // The error_code overload does not throw, and a file that is already gone is no error, so
        // both extensions are tried whatever the rename left behind.
        std::filesystem::remove(std::filesystem::path(store.getRoot()) / "devices" / (csrFileName_ + extension),
                                removeError);
    }
    return false;
}

}  // namespace telvo
