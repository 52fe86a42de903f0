#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "app/client/impl/guirep/gui_rep_installer.h"
#include "app/client/impl/guirep/plugin_skin_descriptor.h"
#include "app/client/impl/magic/default_skin.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_document.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/unzip/unzip.h"
#include "util/http_utils.h"
#include "util/url_redact.h"
#include "util/util.h"
#include "util/version.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace fs = std::filesystem;

namespace {

const char kBundleEntry[] = "skins/telvo/skin.zip";

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool userDataDir(std::string& out) { return Environment::userDataDir(out); }

// One lock per skin: two requests that need the same uninstalled skin unpack it once.
std::shared_ptr<std::mutex> skinInstallLock(const std::string& skin) {
    static std::mutex* guard = new std::mutex();
    static auto* locks = new std::map<std::string, std::shared_ptr<std::mutex>>();
    std::lock_guard<std::mutex> lock(*guard);
    std::shared_ptr<std::mutex>& slot = (*locks)[skin];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

bool getSourceSkinPath(const std::string& skin, std::string& out) {
    std::string dir;
    if (!MagicContext::getSkinBundleSourceDir(skin, dir)) return false;
    out = dir + "/skin.zip";
    return true;
}

bool findBundle(const std::string& skin, std::string& out) {
    if (!getSourceSkinPath(skin, out)) return false;
    if (exists(out)) {
        TLOG_TRACE << "Found bundle at " << out;
        return true;
    }
    TLOG_TRACE << "findBundle could not find bundle at " << out;
    return false;
}

bool getSpecificTargetSkinDir(const std::string& skin, std::string& out) {
    std::string base;
    if (!userDataDir(base)) return false;
    PluginSkinDescriptor descriptor(skin, "file://");
    return descriptor.getBundleSubDir(base, out);
}

bool isSkinInstalled(const std::string& skin) {
    std::string base;
    if (!userDataDir(base)) return false;
    const bool installed = PluginSkinDescriptor(skin, "file://").isInstalled(base);
    TLOG(LogMask::user3) << "isSkinInstalled for " << skin << " returns " << (installed ? 1 : 0);
    return installed;
}

bool qualifyAndCheckSkinFile(const std::string& skin, const std::string& file, std::string& out) {
    return MagicContext::qualifySkinFileName(skin, file, out) && exists(out);
}

// The install record of an installed skin: which release of the library unpacked its own bundle
// (the one beside the library, or the one built into it) there, as "library <version>". A skin
// without it was put there by someone else (a deployment's own skin) or unpacked from the
// deployment's bundle directory; the library never unpacks its bundle over such a skin by itself.
// The record lies beside "templates" and "images", out of reach of the pages that serve files.
const char kInstallRecord[] = "install_record.txt";
const char kRecordPrefix[] = "library ";

// Bundles from the configured bundle directory are the deployment's; all others the library's.
bool bundlesAreTheLibrarys() { return Configuration::instance->skinBundleDirOverride(false).empty(); }

bool installRecordPath(const std::string& skin, std::string& out) {
    std::string dir;
    if (!getSpecificTargetSkinDir(skin, dir)) return false;
    out = dir + "/" + kInstallRecord;
    return true;
}

void updateInstallRecord(const std::string& skin) {
    std::string path;
    if (!installRecordPath(skin, path)) return;
    if (!bundlesAreTheLibrarys()) {
        std::error_code ec;
        fs::remove(path, ec);
        return;
    }
    std::string reason;
    if (!writeFileAtomically(path, kRecordPrefix + libraryVersion().versionString() + "\n", 0644, &reason)) {
        TLOG_WARN << "Could not write the install record of skin " << skin << ": " << reason;
    }
}

// True when the installed skin holds a bundle of the library's own from an older release: the
// upgrade case, in which the new release's bundle replaces the members of the old one.
bool holdsOlderOwnBundle(const std::string& skin) {
    std::string path;
    std::string record;
    if (!installRecordPath(skin, path) || !readFile(path, record)) return false;
    record = strip(record, " \t\r\n");
    if (record.compare(0, sizeof kRecordPrefix - 1, kRecordPrefix) != 0) return false;
    const boost::optional<Version> version = Version::parseSemVer(record.substr(sizeof kRecordPrefix - 1));
    return version && version->olderReleaseThan(libraryVersion());
}

}  // namespace

bool MagicContext::getSkinBundleSourceDir(const std::string& skin, std::string& out) {
    if (!isValidSkinName(skin)) return false;
    const Configuration& config = *Configuration::instance;
    const std::string override = config.skinBundleDirOverride(false);
    if (!override.empty()) {
        out = override;
        TLOG(LogMask::user3) << "got skin bundle dir: " << out;
        return true;
    }
    CommonEnvironment* env = Environment::accessInstance(false);
    std::string resourceDir;
    if (env == nullptr || !env->getResourceDir(resourceDir, kBundleEntry)) {
        // No bundle beside the library: the one built into it goes to the user data directory,
        // the last place the resource lookup searches.
        std::string base;
        if (!userDataDir(base) || !installDefaultSkinBundle(base)) {
            TLOG(LogMask::user3) << "could not get static res dir";
            return false;
        }
        resourceDir = base;
    }
    TLOG(LogMask::user3) << "got static res dir: " << resourceDir;
    out = resourceDir + "/" + config.skinsDir(false) + "/" + skin;
    TLOG(LogMask::user3) << "got skin bundle dir: " << out;
    return true;
}

bool MagicContext::getDefaultHtmlDdAsFileUrl(const std::string& url, std::string& out) {
    std::string scheme;
    if (!HttpUtils::extractPrefixFromUrl(url, scheme)) return false;
    std::string dir;
    if (!getSkinBundleSourceDir(isValidSkinName(scheme) ? scheme : kDefaultSkin, dir)) return false;
    const std::string path = dir + "/default_html_dd.zip";
    if (exists(path)) {
        out = "file://" + path;
        TLOG_TRACE << "Default html dd bundle exists at " << path;
        return true;
    }
    TLOG(LogMask::user2) << "No such default html bundle " << path;
    return false;
}

bool MagicContext::qualifySkinFileName(const std::string& skin, const std::string& fileName, std::string& out) {
    std::string dir;
    return qualifySkinFileName(skin, fileName, out, dir);
}

bool MagicContext::qualifySkinFileName(const std::string& skin, const std::string& fileName, std::string& out,
                                       std::string& skinDirOut) {
    if (!isValidSkinName(skin)) return false;
    std::string dir;
    if (!getSpecificTargetSkinDir(skin, dir)) return false;
    out = dir + "/" + fileName;
    skinDirOut = dir;
    return true;
}

bool MagicContext::installPluginBundle(const std::string& skin) {
    if (!isValidSkinName(skin)) return false;
    std::string bundle;
    if (!findBundle(skin, bundle)) {
        TLOG_TRACE << "installPluginBundle - could not find bundle";
        return false;
    }
    TLOG(LogMask::user3) << "installPluginBundle - found bundle at " << bundle;
    auto descriptor = std::make_shared<PluginSkinDescriptor>(skin, "file://" + bundle);
    GuiRepInstaller installer;
    std::string base;
    int code = 0;
    std::string text;
    bool installed = false;
    // A bundle on disk is installed whenever a file of it is missing: the time limit between
    // installations is for downloads, and the checksum cache keeps an unchanged archive from
    // being unpacked again.
    if (!userDataDir(base) || !installer.install(base, descriptor, code, text, installed, true)) {
        TLOG_ERROR << "Could not install skin bundle";
        return false;
    }
    updateInstallRecord(skin);
    return true;
}

// An installed skin that lacks a file its bundle holds gets the bundle's files it lacks, and keeps
// every file it has: the files of a skin a deployment put there stay as they are. A file the
// bundle does not hold either (an optional one, such as "homepage.txt") costs one look into the
// archive.
static bool addMissingSkinFiles(const std::string& skin, const std::string& file) {
    std::string bundle;
    std::string dir;
    if (!findBundle(skin, bundle) || !zipHasMember(bundle, file) || !getSpecificTargetSkinDir(skin, dir)) return false;
    TLOG_INFO << "Skin " << skin << " lacks " << file << ": adding the files of its bundle that it lacks";
    return unzip(bundle, dir, UnzipLimits(), ExistingFiles::keep);
}

static bool ensureSkinContentFileExists(MagicContext& ctx, const std::string& skin, const std::string& file,
                                        std::string& out) {
    if (qualifyAndCheckSkinFile(skin, file, out)) {
        TLOG_TRACE << "Skin bundle already installed for file " << file;
        return true;
    }
    TLOG(LogMask::user3) << "ensureSkinContentFileExists, qualifiedSkinFilename failed";
    std::shared_ptr<std::mutex> lock = skinInstallLock(skin);
    std::lock_guard<std::mutex> hold(*lock);
    // Another request may have installed it while this one waited.
    if (qualifyAndCheckSkinFile(skin, file, out)) return true;
    if (isSkinInstalled(skin) ? !addMissingSkinFiles(skin, file) : !ctx.installPluginBundle(skin)) return false;
    return qualifyAndCheckSkinFile(skin, file, out);
}

// A file the installed skin holds is used as it is. Only a skin that holds an older release's
// bundle of the library's own is brought up to the library's bundle, once per process and
// installed skin directory (the record is read once; an unchanged archive costs one checksum).
static void refreshOnce(MagicContext& ctx, const std::string& skin) {
    static std::mutex* mutex = new std::mutex();
    static auto* checked = new std::set<std::string>();
    std::string dir;
    if (!getSpecificTargetSkinDir(skin, dir)) return;
    {
        std::lock_guard<std::mutex> lock(*mutex);
        if (!checked->insert(dir).second) return;
    }
    std::string bundle;
    if (!bundlesAreTheLibrarys() || !isSkinInstalled(skin) || !holdsOlderOwnBundle(skin) || !findBundle(skin, bundle)) {
        return;
    }
    TLOG_INFO << "Skin " << skin << " holds the bundle of an older release of this library; unpacking this release's";
    std::shared_ptr<std::mutex> lock = skinInstallLock(skin);
    std::lock_guard<std::mutex> hold(*lock);
    ctx.installPluginBundle(skin);
}

bool MagicContext::prepareSkinFile(const std::string& skin, const std::string& file, std::string& out) {
    const std::string prefix = isValidSkinName(skin) ? skin : kDefaultSkin;
    refreshOnce(*this, prefix);
    if (prefix != kDefaultSkin) refreshOnce(*this, kDefaultSkin);
    if (qualifyAndCheckSkinFile(prefix, file, out)) return true;
    TLOG(LogMask::user3) << "prepareSkinFile: customPrefix=" << prefix << ", fileName=" << file
                         << ", qualifiedSkinFileName=" << out;
    if (prefix != kDefaultSkin) {
        if (isSkinInstalled(prefix)) {
            TLOG(LogMask::user3) << "skin installed but does not provide requested file - try default";
            return ensureSkinContentFileExists(*this, kDefaultSkin, file, out);
        }
        TLOG(LogMask::user3) << "custom skin not installed - install or use default";
        if (ensureSkinContentFileExists(*this, prefix, file, out)) return true;
    }
    return ensureSkinContentFileExists(*this, kDefaultSkin, file, out);
}

bool MagicContext::findSkinRoot(const std::string& skin, const std::string& file, std::string& root) {
    std::string path;
    std::string dir;
    if (qualifySkinFileName(skin, file, path, dir) && exists(path)) {
        root = dir;
        return true;
    }
    if (qualifySkinFileName(kDefaultSkin, file, path, dir) && exists(path)) {
        root = dir;
        return true;
    }
    return false;
}

void MagicContext::renderPluginTemplate(const std::string& name) {
    const std::string skinName = skin();
    std::string path;
    if (!prepareSkinFile(skinName, "templates/" + name, path)) {
        TLOG_WARN << "Could not install skin - see log above for details";
        setMimeType("text/html");
    }
    std::string includeDir;
    if (getSpecificTargetSkinDir(skinName, includeDir)) includeDir += "/templates";
    MagicDocument document(*this, path, includeDir);
    document.render();
}

bool MagicContext::readTemplateFile(const std::string& name, std::string& out) {
    std::string path;
    if (!prepareSkinFile(skin(), "templates/" + name, path)) return false;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    if (!in.is_open() || !(content << in.rdbuf())) {
        TLOG_ERROR << "Error reading " << path;
        return false;
    }
    const std::string text = content.str();
    out = strip(text, " \t\r\n");
    TLOG_TRACE << "Read file " << path << " of size " << text.size();
    return true;
}

bool MagicContext::getBasestation(std::string& out) { return readTemplateFile("basestation.txt", out); }

bool MagicContext::readPluginImageFileToContext(const std::string& name) {
    const std::string skinName = skin();
    const std::string file = "images/" + name;
    std::string path;
    if (!isValidUserPath(name)) {
        TLOG_WARN << "Cannot read file from skin bundle " << file << " - an invalid file was specified";
        return false;
    }
    if (!prepareSkinFile(skinName, file, path) && !isSkinInstalled(kDefaultSkin)) {
        TLOG_WARN << "Cannot read file from skin bundle " << file
                  << " - either an invalid file was specified or bundle could not be installed, see log above for "
                     "details";
        return false;
    }
    std::string root;
    if (!findSkinRoot(skinName, file, root)) {
        // The skin is there but lacks the image: the answer is the not-found page.
        std::string dir;
        std::string unused;
        if (!qualifySkinFileName(kDefaultSkin, file, unused, dir)) return false;
        root = dir;
    }
    return readMimeObjectToContext(root, file);
}

}  // namespace telvo
