#include "app/client/impl/utelvo/htmldd/html_device_driver.h"

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "app/client/impl/utelvo/htmldd/html_device_driver_descriptor.h"
#include "app/client/impl/utelvo/query_model_factory.h"
#include "base/environment.h"
#include "base/event.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/http_utils.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

namespace {

namespace fs = std::filesystem;

bool existsAsAnything(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool manifestError(int& errorCode, std::string& errorText, const std::string& reason) {
    errorCode = Event::MANIFEST_PARSE_ERROR;
    errorText = reason;
    return false;
}

}  // namespace

bool UTelvoManifest::readFromFile(const std::string& fileName, int& errorCode, std::string& errorText) {
    std::string content;
    {
        std::ifstream in(fileName, std::ios::binary);
        if (!in.is_open()) return manifestError(errorCode, errorText, "could not read " + fileName);
        // One byte more than allowed tells a file that is too large, without reading it all.
        content.resize(kMaxFileSize + 1);
        in.read(&content[0], static_cast<std::streamsize>(content.size()));
        content.resize(static_cast<std::size_t>(in.gcount()));
    }
    if (content.size() > kMaxFileSize) {
        return manifestError(errorCode, errorText,
                             "manifest.json is larger than " + std::to_string(kMaxFileSize) + " bytes");
    }
    Json::Value root;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(content.data(), content.data() + content.size(), &root, &errors)) {
        if (errors.empty()) errors = "could not read " + fileName;
        return manifestError(errorCode, errorText, errors);
    }
    if (!root.isObject()) return manifestError(errorCode, errorText, "manifest is not a JSON object");
    const Json::Value& version = root["manifest_version"];
    if (version.isNull()) return manifestError(errorCode, errorText, "missing manifest_version");
    if (!version.isNumeric() || !version.isIntegral()) {
        return manifestError(errorCode, errorText, "manifest_version is not an integral");
    }
    if (!version.isInt()) return manifestError(errorCode, errorText, "manifest_version is out of range");
    manifest_version = version.asInt();
    const Json::Value& key = root["require_session_key"];
    if (key.isNull()) return true;
    if (!key.isBool()) return manifestError(errorCode, errorText, "require session key must be a boolean value");
    require_session_key = key.asBool();
    return true;
}

bool UTelvoManifestHelper::readManifest(const std::string& deviceUrl, std::shared_ptr<UTelvoManifest>& manifest,
                                        int& errorCode, std::string& errorText) {
    manifest = std::make_shared<UTelvoManifest>();
    std::string base;
    if (!Environment::userDataDir(base)) {
        errorCode = Event::DATA_DIR_ACCESS_ERROR;
        return false;
    }
    std::string file;
    if (!HtmlDeviceDriverDescriptor::createForUrl(deviceUrl, std::string())->getManifestFileName(base, file, errorCode)) {
        errorCode = Event::GUIREP_BAD_STRUCTURE;
        return false;
    }
    if (!existsAsAnything(file)) return true;
    return manifest->readFromFile(file, errorCode, errorText);
}

HtmlDeviceDriver::HtmlDeviceDriver(std::shared_ptr<HtmlDeviceDriverDescriptor> descriptor)
    : manifest_(std::make_shared<UTelvoManifest>()), descriptor_(std::move(descriptor)) {
    if (!Environment::userDataDir(baseDir_)) baseDir_.clear();
}

bool HtmlDeviceDriver::init(int& errorCode, std::string& errorText) { return reload(errorCode, errorText); }

bool HtmlDeviceDriver::reload(int& errorCode, std::string& errorText) {
    std::string modelFile;
    std::string text;
    if (!descriptor_ || !descriptor_->getModelFileName(baseDir_, modelFile) || !readFile(modelFile, text)) {
        TLOG_ERROR << "Could not read XML model file: " << modelFile;
        return false;
    }
    FormattedErrorHandler handler;
    QueryModelFactory factory(&handler, text);
    std::shared_ptr<QueryModelMap> models = factory.findAll(errorCode);
    if (!models) return false;
    queryModels_ = models;
    std::string manifestFile;
    if (!descriptor_->getManifestFileName(baseDir_, manifestFile, errorCode)) return false;
    manifest_ = std::make_shared<UTelvoManifest>();
    if (!existsAsAnything(manifestFile)) return true;
    return manifest_->readFromFile(manifestFile, errorCode, errorText);
}

std::shared_ptr<QueryModel> HtmlDeviceDriver::getQueryModel(const std::string& name) const {
    if (!queryModels_) return nullptr;
    const auto it = queryModels_->find(name);
    return it == queryModels_->end() ? nullptr : it->second;
}

std::shared_ptr<QueryModel> HtmlDeviceDriver::getQueryModelFromUrl(const std::string& url, int& errorCode) const {
    std::string path;
    if (!HttpUtils::extractPathFromUrl(url, path, false) || path.empty()) {
        errorCode = Event::INVALID_URL;
        return nullptr;
    }
    if (path[0] == '/') path.erase(0, 1);
    return getQueryModel(path);
}

std::string HtmlDeviceDriver::getStaticDir() const {
    std::string dir;
    if (descriptor_) descriptor_->getStaticSubDirName(baseDir_, dir);
    return dir;
}

}  // namespace telvo
