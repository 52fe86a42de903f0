/*
 * Builds the process-wide store from the key table by including config_keys.def repeatedly, each
 * time with another meaning for TELVO_CONFIG_KEY: compile-time checks, names, items and accessors.
 * Accessors and run-time setters take the same recursive lock, since reading one item may call the
 * accessors of others. The portal host is derived from host name and domain and has to be rebuilt
 * by setHosts after either changes. ConfigurationInit guards create the instance, and a
 * ConfigurationCleaner deletes it.
 */
#include "base/configuration.h"

#include <type_traits>

#include "base/configuration_impl.h"
#include "base/log.h"

TELVO_LOG_MODULE(CONFIG);

namespace telvo {

namespace {

// The protocol version the packet header checks use when the version keys are 0.
constexpr int kBuiltInInitiatorVersion = 2;
constexpr int kBuiltInResponderVersionMin = 2;
constexpr int kBuiltInResponderVersionMax = 2;

// The table's shape is checked at compile time: consecutive indexes from 0, and the counts
// of file-settable keys and of each item class.
constexpr int kIndex[] = {
#define TELVO_CONFIG_KEY(INDEX, NAME, CLASS, DEFAULT, FROM_FILE) INDEX,
#include "base/config_keys.def"
#undef TELVO_CONFIG_KEY
};
constexpr bool kFromFile[] = {
#define TELVO_CONFIG_KEY(INDEX, NAME, CLASS, DEFAULT, FROM_FILE) FROM_FILE,
#include "base/config_keys.def"
#undef TELVO_CONFIG_KEY
};
constexpr const char* kClass[] = {
#define TELVO_CONFIG_KEY(INDEX, NAME, CLASS, DEFAULT, FROM_FILE) #CLASS,
#include "base/config_keys.def"
#undef TELVO_CONFIG_KEY
};

// findKey returns a row's position while items_ is filled by the row's INDEX; the two agree only
// while rows stand in index order. ck_count is the last row's index plus one.
constexpr bool indexesConsecutive() {
    for (int i = 0; i < ck_count; ++i) {
        if (kIndex[i] != i) return false;
    }
    return true;
}

constexpr int fileKeyCount() {
    int n = 0;
    for (bool f : kFromFile) n += f ? 1 : 0;
    return n;
}

// Stops at the first difference or at the end of `a`; comparing the characters reached there also
// tells a text from its own prefix, such as "ConfigInt" from "ConfigIn".
constexpr bool sameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

constexpr int classCount(const char* name) {
    int n = 0;
    for (const char* c : kClass) n += sameText(c, name) ? 1 : 0;
    return n;
}

// Adding, removing or retyping a key means adjusting these numbers. The class counts below add up
// to 164, so a row of any other class breaks one of them.
static_assert(ck_count == 164 && sizeof(kIndex) / sizeof(kIndex[0]) == 164, "164 keys");
static_assert(indexesConsecutive(), "key indexes run from 0 without gaps");
static_assert(fileKeyCount() == 151, "151 keys may be set from the file");
static_assert(classCount("ConfigInt") == 67 && classCount("ConfigString") == 44 &&
                  classCount("ConfigBool") == 30 && classCount("ConfigWord") == 11 &&
                  classCount("ConfigByte") == 2 && classCount("ConfigSize") == 7 &&
                  classCount("ConfigUrlStr") == 2 && classCount("ConfigListInt") == 1,
              "item classes");

template <class Item, class Default>
std::unique_ptr<ConfigItem> makeItem(Default defaultValue, bool fromFile) {
    // ConfigUrlStr takes an extra constructor argument, so the general two-argument form would not
    // compile for it. The store's URL items therefore all use the portal host.
    if constexpr (std::is_same_v<Item, ConfigUrlStr>) {
        return std::make_unique<ConfigUrlStr>(defaultValue, false, fromFile);
    } else {
        return std::make_unique<Item>(defaultValue, fromFile);
    }
}

// Each line starts with '#' so that the next reading skips it; updateTo adds the final line break.
const char kLogfileMaxAgeComment[] =
    "## logfileMaxAge values: 0:none   1:year   2:month  3:day    4:hour\n"
    "##                       5:10-min 6:minute 7:10-sec 8:second\n"
    "## is overriden by a nonzero logfileMaxSize";
const char kDeviceDriverInstallationComment[] =
    "## deviceDriverInstallation values: automatic (default), always, never, force-default";
const char kClientProxyFallbackOverrideComment[] =
    "## clientProxyFallbackOverride values: 0: no override, >0: force http proxy, <0: disable http proxy";

}  // namespace

// ---- ConfigurationImpl ----

const char* const ConfigurationImpl::keyName_[ck_count + 1] = {
#define TELVO_CONFIG_KEY(INDEX, NAME, CLASS, DEFAULT, FROM_FILE) #NAME,
#include "base/config_keys.def"
#undef TELVO_CONFIG_KEY
    nullptr};

ConfigurationImpl::ConfigurationImpl() {
#define TELVO_CONFIG_KEY(INDEX, NAME, CLASS, DEFAULT, FROM_FILE) \
    items_[INDEX] = makeItem<CLASS>(DEFAULT, FROM_FILE);
#include "base/config_keys.def"
#undef TELVO_CONFIG_KEY
    // Needs all items in place. It asks for defaults because reading current values could reach
    // checkRead, which stops the process before the file's path is known.
    setHosts(true);

    item(ck_logfileMaxAge).comment = kLogfileMaxAgeComment;
    item(ck_deviceDriverInstallation).comment = kDeviceDriverInstallationComment;
    // Kept in a member because `comment` does not own its text: the string must outlive the item's
    // use of the pointer and stay unmodified.
    versionComment_ = "## protocolInitiatorVersion: use 0 to get the default (" +
                      std::to_string(kBuiltInInitiatorVersion) +
                      ")\n## protocolResponderVersion: use 0 to accept versions in [" +
                      std::to_string(kBuiltInResponderVersionMin) + "-" +
                      std::to_string(kBuiltInResponderVersionMax) + "]";
    item(ck_protocolResponderVersion).comment = versionComment_.c_str();
    item(ck_clientProxyFallbackOverride).comment = kClientProxyFallbackOverrideComment;
}

ConfigurationImpl::~ConfigurationImpl() = default;

// Exact, case-sensitive match; -1 for an unknown name. The loop must end before the closing
// nullptr entry, which cannot be compared with a std::string.
int ConfigurationImpl::findKey(const std::string& name) {
    for (int i = 0; i < ck_count; ++i) {
        if (name == keyName_[i]) {
            return i;
        }
    }
    return -1;
}

// The caller holds mutex_. The logged reason fits text items only, whose parser refuses nothing
// but control characters; a numeric key would need another message.
bool ConfigurationImpl::setAtRunTime(int index, const std::string& text) {
    if (item(index).setFromString(text)) {
        return true;
    }
    // The text itself stays out of the log: it may hold line breaks.
    TLOG_ERROR << "Refused a value for " << keyName_[index] << ": it holds a control character";
    return false;
}

bool ConfigurationImpl::forceTelvoUrlScheme(const std::string& scheme) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return setAtRunTime(ck_urlScheme, scheme);
}

bool ConfigurationImpl::forceInstallHtmlDd(const std::string& policy) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return setAtRunTime(ck_deviceDriverInstallation, policy);
}

bool ConfigurationImpl::setUrlPortalHostname(const std::string& hostName) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!setAtRunTime(ck_urlPortalHostName, hostName)) {
        return false;
    }
    // Done under the same lock as the change, so no accessor can see the new host name with the
    // old joined host.
    setHosts(false);
    return true;
}

bool ConfigurationImpl::setUrlPortalDomain(const std::string& domain) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!setAtRunTime(ck_urlPortalDomain, domain)) {
        return false;
    }
    setHosts(false);
    return true;
}

void ConfigurationImpl::setHosts(bool getDefault) {
    const std::string host =
        item(ck_urlPortalHostName).toString(getDefault) + "." + item(ck_urlPortalDomain).toString(getDefault);
    item(ck_urlPortalHost).setFromString(host);
}

// ---- Configuration ----

Configuration* Configuration::instance = nullptr;

Configuration::Configuration() : impl_(new ConfigurationImpl), readFromFile_(false) {}

// Defined here because the header only declares ConfigurationImpl, and unique_ptr needs the
// complete type to delete it.
Configuration::~Configuration() = default;

// The result is a copy made while the lock is held, so a caller's string or list is unaffected by
// later changes.
#define TELVO_CONFIG_KEY(INDEX, NAME, CLASS, DEFAULT, FROM_FILE)                     \
    config_result::CLASS Configuration::NAME(bool getDefault) const {               \
        std::lock_guard<std::recursive_mutex> lock(impl_->mutex_);                  \
        return impl_->typed<CLASS>(INDEX).getValue(getDefault);                     \
    }
#include "base/config_keys.def"
#undef TELVO_CONFIG_KEY

// Both flags are written by a reading of the file under the store lock, while other threads
// may already be asking.
bool Configuration::valid() {
    const Configuration* config = instance;
    if (config == nullptr) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(config->impl_->mutex_);
    return !config->configFile_.empty();
}

bool Configuration::readFromFile() {
    const Configuration* config = instance;
    if (config == nullptr) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(config->impl_->mutex_);
    return config->readFromFile_;
}

// Takes no lock, because the mutex goes away with the store; no other thread may be using the
// store at this point.
void Configuration::forceDelete() {
    delete instance;
    instance = nullptr;
}

const std::string& Configuration::dataDir(bool /*getDefault*/) const {
    static const std::string name("Telvo");
    return name;
}

std::string Configuration::defaultConfigFileName() const { return "telvo_config.ini"; }

std::string Configuration::protocolPrefix() const { return urlScheme(false) + "://"; }

bool Configuration::forceUrlScheme(std::string scheme) { return impl_->forceTelvoUrlScheme(scheme); }

bool Configuration::forceInstallHtmlDd(const std::string& policy) { return impl_->forceInstallHtmlDd(policy); }

bool Configuration::setUrlPortalHostname(const std::string& hostName) {
    return impl_->setUrlPortalHostname(hostName);
}

bool Configuration::setUrlPortalDomain(const std::string& domain) { return impl_->setUrlPortalDomain(domain); }

std::string Configuration::configFile() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex_);
    return configFile_;
}

// ---- guards ----

int ConfigurationInit::count_ = 0;

// count_ and instance are constant-initialised, so they hold 0 and null before the first guard
// runs, whichever source file's static objects come first.
ConfigurationInit::ConfigurationInit() {
    if (++count_ == 1 && Configuration::instance == nullptr) {
        Configuration::instance = new Configuration();
    }
}

// Leaves the store alive, so static objects destroyed later can still read it.
ConfigurationInit::~ConfigurationInit() { --count_; }

ConfigurationCleaner::~ConfigurationCleaner() { Configuration::forceDelete(); }

}  // namespace telvo
