// The shared libraries export the functions of the C interface (and the Java natives) and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

// The names stand as nm prints them: plain for functions with C linkage, mangled for the one with
// C++ linkage. Adding or removing an export means editing this set and the count of 57 in the
// first test. A name entered twice would vanish silently in the set, which the count brings to
// light.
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

// Runs the command through the shell and returns what it wrote to standard output. The status is
// the raw value from pclose, so 0 means that the command ended normally with exit code 0.
std::string run(const std::string& command, int* status) {
    // The deleter closes the pipe if appending to the string throws. On the normal path release()
    // hands the pipe to an explicit pclose, which is the only way to get the status and keeps the
    // pipe from being closed twice.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    // A pipe that could not be opened gives -1, which both callers take for a failed command
    // because they compare with 0.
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

// The names the library exports (defined, dynamic), without symbol versions.
std::set<std::string> exportsOf(const std::string& library) {
    int status = 0;
    // The -D option reads the dynamic symbol table, the one the loader uses, and --defined-only
    // leaves out the symbols the library merely imports. The quotes keep a path with spaces in one
    // piece.
    const std::string listing = run("nm -D --defined-only '" + library + "'", &status);
    // An ASSERT cannot be used in a function that returns a value. After a failure the test goes
    // on with whatever was listed, so an empty listing also shows up as every expected name
    // missing.
    EXPECT_EQ(status, 0) << "nm failed on " << library;
    std::set<std::string> exported;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A line with fewer than three fields, such as a blank one, is no symbol entry and is
        // passed over.
        if (!(fields >> address >> type >> name)) continue;
        // Cutting at the first '@' handles both forms of a version: "name@V1" and "name@@V1"
        // become "name".
        const std::string::size_type at = name.find('@');  // symbol versions, should any appear
        exported.insert(at == std::string::npos ? name : name.substr(0, at));
    }
    return exported;
}

// Compares in both directions and returns one line for each name found on one side only. An empty
// result means that the sets are equal.
std::string differences(const std::set<std::string>& expected, const std::set<std::string>& exported) {
    std::string report;
    for (const std::string& s : expected) {
        if (!exported.count(s)) report += "missing: " + s + "\n";
    }
    for (const std::string& s : exported) {
        if (!expected.count(s)) report += "leaked: " + s + "\n";
    }
    return report;
}

// The shell answers a command it cannot find with exit code 127, so a missing nm gives a status
// other than 0. Both streams are discarded since only the status counts.
bool nmMissing() {
    int status = 0;
    run("nm --version >/dev/null 2>&1", &status);
    return status != 0;
}

TEST(ApiExports, ExactlyTheFunctionsOfTheCInterface) {
    if (nmMissing()) GTEST_SKIP() << "binutils' nm is not installed, the export list cannot be read";
    std::set<std::string> expected = kExpected;
    expected.insert(kOtherExports.begin(), kOtherExports.end());
    // Counts the functions alone; dynlibPath__ went into the copy and not into kExpected.
    EXPECT_EQ(kExpected.size(), 57u);
    // Comparing the report with an empty string makes a failure print the missing and leaked names
    // themselves.
    EXPECT_EQ("", differences(expected, exportsOf(TELVO_CLIENT_API_SO)));
}

// The methods of com.telvo.api.TelvoCApiWrapper, each bound to the native of its name.
const std::set<std::string> kJavaNatives = {
    "telvoStartup", "telvoSetStaticResourceDir", "telvoInstallDefaultStaticResources", "telvoShutdown",
    "telvoSetOption", "telvoOpenSession", "telvoOpenSessionBare", "telvoCloseSession", "telvoSetBasestationAuthJson",
    "telvoRpcSetDefaultInterface", "telvoRpcSetInterface", "telvoRpcInvoke", "telvoFetchUrl", "telvoSubmitPostData",
    "telvoGetSessionToken", "telvoCreateProfile", "telvoCreateSelfSignedProfile", "telvoRemoveProfile",
    "telvoGetFingerprint", "telvoSignup", "telvoResetAccountPassword", "telvoProbeNetwork",
    "telvoGetProtocolPrefixes", "telvoGetCertificates", "telvoGetLocalDevices", "telvoTunnelOpenTcp",
    "telvoTunnelClose", "telvoTunnelInfo", "telvoStreamOpen", "telvoStreamClose", "telvoStreamRead",
    "telvoStreamWrite", "telvoStreamConnectionType", "telvoStreamSetOption", "telvoVersion", "telvoVersionString",
};

TEST(ApiExports, TheJavaLibraryAddsExactlyTheNatives) {
#ifndef TELVO_CLIENT_API_JNI_SO
    GTEST_SKIP() << "the library for Java is not built here";
#else
    if (nmMissing()) GTEST_SKIP() << "binutils' nm is not installed, the export list cannot be read";
    std::set<std::string> expected = kExpected;
    expected.insert(kOtherExports.begin(), kOtherExports.end());
    // JNI finds a native by its package, class and method joined with underscores, so telvoStartup
    // is exported as Java_com_telvo_api_TelvoCApiWrapper_telvoStartup. These names come on top of
    // the whole C interface, which this library must export too.
    for (const std::string& method : kJavaNatives) expected.insert("Java_com_telvo_api_TelvoCApiWrapper_" + method);
    EXPECT_EQ(kJavaNatives.size(), 36u);
    EXPECT_EQ("", differences(expected, exportsOf(TELVO_CLIENT_API_JNI_SO)));
#endif
}

}  // namespace

#include <dlfcn.h>

namespace {

TEST(ApiExports, LoadTimeHookRecordsTheLibraryPath) {
    // Kept loaded: its process-wide objects are meant to live until the process ends.
    void* lib = dlopen(TELVO_CLIENT_API_SO, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(lib, nullptr) << dlerror();
    // For a data symbol dlsym returns the address of the variable. The variable is itself a char*,
    // hence the char** and the two null checks: one for the symbol, one for the path stored in it.
    auto* path = static_cast<char**>(dlsym(lib, "dynlibPath__"));
    ASSERT_NE(path, nullptr);
    ASSERT_NE(*path, nullptr);
    EXPECT_NE(std::string(*path).find("libtelvo_client_api.so"), std::string::npos) << *path;
}

TEST(ApiExports, TheJavaLibraryRecordsItsOwnPath) {
#ifndef TELVO_CLIENT_API_JNI_SO
    GTEST_SKIP() << "the library for Java is not built here";
#else
    void* lib = dlopen(TELVO_CLIENT_API_JNI_SO, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(lib, nullptr) << dlerror();
    // Both libraries export this name. Looking it up through this library's handle gives its own
    // variable, even when the other library is already loaded in the process.
    auto* path = static_cast<char**>(dlsym(lib, "dynlibPath__"));
    ASSERT_NE(path, nullptr);
    ASSERT_NE(*path, nullptr);
    // The name with _jni tells the two apart: "libtelvo_client_api.so" is not a part of
    // "libtelvo_client_api_jni.so", so neither test would accept the other library's path.
    EXPECT_NE(std::string(*path).find("libtelvo_client_api_jni.so"), std::string::npos) << *path;
#endif
}

}  // namespace
