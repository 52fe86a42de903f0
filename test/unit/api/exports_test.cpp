// The shared library exports the functions of the C interface and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::set<std::string> kExpected = {
    "telvoAbortAsync", "telvoAsyncClose", "telvoAsyncFetch", "telvoAsyncFetchBlocking", "telvoAsyncInit",
    "telvoAsyncPostClose", "telvoAsyncPostData", "telvoAsyncSetPostData", "telvoAsyncSetPostDataNoCb",
    "telvoCloseSession", "telvoConnectionType", "telvoCreateProfile", "telvoCreateSelfSignedProfile",
    "telvoFetchUrl", "telvoFree", "telvoGetAsyncData", "telvoGetCertificates", "telvoGetFingerprint",
    "telvoGetLocalDevices", "telvoGetProtocolPrefixes", "telvoGetSessionToken", "telvoInstallDefaultStaticResources",
    "telvoOpenSession", "telvoOpenSessionBare", "telvoProbeNetwork", "telvoRegisterForProgressEvent",
    "telvoRegisterLogCallback", "telvoRemoveProfile", "telvoResetAccountPassword", "telvoRpcInvoke",
    "telvoRpcSetDefaultInterface", "telvoRpcSetInterface", "telvoSetApplicationName",
    "telvoSetBasestationAuthJson", "telvoSetLocalConnectionPsk", "telvoSetOption", "telvoSetStaticResourceDir",
    "telvoShutdown", "telvoSignup", "telvoStartup", "telvoStatusStr", "telvoStreamClose",
    "telvoStreamConnectionType", "telvoStreamOpen", "telvoStreamRead", "telvoStreamReadIntoBuf",
    "telvoStreamSetOption", "telvoStreamWrite", "telvoSubmitPostData", "telvoTunnelClose", "telvoTunnelInfo", "telvoTunnelOpenTcp",
    "telvoTunnelSetRecvWindowSize", "telvoTunnelSetSendWindowSize", "telvoVersion", "telvoVersionString",
    // C++ linkage: telvoLookupExistingProfile(char**)
    "_Z26telvoLookupExistingProfilePPc",
};

// Data the library exports besides the functions: the path of the library file, set at load time.
const std::set<std::string> kOtherExports = {"dynlibPath__"};

std::string run(const std::string& command, int* status) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        *status = -1;
        return std::string();
    }
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) out.append(chunk, n);
    *status = pclose(pipe.release());
    return out;
}

TEST(ApiExports, ExactlyTheFunctionsOfTheCInterface) {
    int status = 0;
    run("nm --version >/dev/null 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "binutils' nm is not installed, the export list cannot be read";

    const std::string library = TELVO_CLIENT_API_SO;
    const std::string listing = run("nm -D --defined-only '" + library + "'", &status);
    ASSERT_EQ(status, 0) << "nm failed on " << library;

    std::set<std::string> exported;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name)) continue;
        const std::string::size_type at = name.find('@');  // symbol versions, should any appear
        exported.insert(at == std::string::npos ? name : name.substr(0, at));
    }

    std::set<std::string> expected = kExpected;
    expected.insert(kOtherExports.begin(), kOtherExports.end());
    std::set<std::string> missing, extra;
    for (const std::string& s : expected) {
        if (!exported.count(s)) missing.insert(s);
    }
    for (const std::string& s : exported) {
        if (!expected.count(s)) extra.insert(s);
    }
    std::string report;
    for (const std::string& s : missing) report += "missing: " + s + "\n";
    for (const std::string& s : extra) report += "leaked: " + s + "\n";
    EXPECT_EQ(kExpected.size(), 57u);
    EXPECT_TRUE(missing.empty() && extra.empty()) << report;
}

}  // namespace

#include <dlfcn.h>

namespace {

TEST(ApiExports, LoadTimeHookRecordsTheLibraryPath) {
    // Kept loaded: its process-wide objects are meant to live until the process ends.
    void* lib = dlopen(TELVO_CLIENT_API_SO, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto* path = static_cast<char**>(dlsym(lib, "dynlibPath__"));
    ASSERT_NE(path, nullptr);
    ASSERT_NE(*path, nullptr);
    EXPECT_NE(std::string(*path).find("libtelvo_client_api.so"), std::string::npos) << *path;
}

}  // namespace
