// Both deliverables in one process: libtelvo_client_api.so loaded globally first (as by an
// application that links it), then a Java virtual machine that loads libtelvo_client_api_jni.so
// for the binding. Each library keeps its own state: the natives start and stop the JNI
// library's copy, the C functions the application calls the other one, and each copy knows its
// own file.
//
// The paths come from CTest's environment: TELVO_API_LIB, TELVO_JNI_LIB, TELVO_JAR, TELVO_JVM_LIB.

#include <dlfcn.h>
#include <jni.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "telvo_client_api.h"
#include "unit/config/test_dirs.h"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

template <typename F>
F symbol(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

class BothLibraries : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* name : {"TELVO_API_LIB", "TELVO_JNI_LIB", "TELVO_JAR", "TELVO_JVM_LIB"}) {
            ASSERT_FALSE(env(name).empty()) << name << " is not set";
        }
        api_ = dlopen(env("TELVO_API_LIB").c_str(), RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(api_, nullptr) << dlerror();

        void* jvm = dlopen(env("TELVO_JVM_LIB").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(jvm, nullptr) << dlerror();
        auto create = symbol<jint (*)(JavaVM**, void**, void*)>(jvm, "JNI_CreateJavaVM");
        ASSERT_NE(create, nullptr);
        std::string classPath = "-Djava.class.path=" + env("TELVO_JAR");
        std::string library = "-Dtelvo.library=" + env("TELVO_JNI_LIB");
        JavaVMOption options[] = {{const_cast<char*>(classPath.c_str()), nullptr},
                                  {const_cast<char*>(library.c_str()), nullptr},
                                  {const_cast<char*>("-Xcheck:jni"), nullptr},
                                  {const_cast<char*>("-Djava.awt.headless=true"), nullptr}};
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_8;
        args.nOptions = sizeof options / sizeof options[0];
        args.options = options;
        args.ignoreUnrecognized = JNI_FALSE;
        ASSERT_EQ(create(&vm_, reinterpret_cast<void**>(&env_), &args), JNI_OK);
        // Loading the wrapper class loads the JNI library.
        jclass local = env_->FindClass("com/telvo/api/TelvoCApiWrapper");
        ASSERT_FALSE(env_->ExceptionCheck());
        ASSERT_NE(local, nullptr);
        wrapper_ = static_cast<jclass>(env_->NewGlobalRef(local));
        env_->DeleteLocalRef(local);
    }

    static void TearDownTestSuite() {
        if (vm_ == nullptr) return;
        if (wrapper_ != nullptr) env_->DeleteGlobalRef(wrapper_);
        vm_->DestroyJavaVM();
    }

    // The code of the TelvoStatus a static native of the wrapper answers.
    static int javaStatus(const char* method, const char* signature, jstring argument = nullptr) {
        jmethodID m = env_->GetStaticMethodID(wrapper_, method, signature);
        EXPECT_NE(m, nullptr) << method;
        if (m == nullptr) return -1;
        jobject status = argument != nullptr ? env_->CallStaticObjectMethod(wrapper_, m, argument)
                                             : env_->CallStaticObjectMethod(wrapper_, m);
        EXPECT_FALSE(env_->ExceptionCheck()) << method;
        if (status == nullptr) return -1;
        jclass cls = env_->GetObjectClass(status);
        const int code = env_->CallIntMethod(status, env_->GetMethodID(cls, "getCode", "()I"));
        EXPECT_FALSE(env_->ExceptionCheck()) << method;
        env_->DeleteLocalRef(cls);
        env_->DeleteLocalRef(status);
        return code;
    }

    // Whether the JNI library's copy is started: its natives list profiles only then.
    static bool javaStarted() {
        jmethodID m = env_->GetStaticMethodID(wrapper_, "telvoGetCertificates", "()[Ljava/lang/String;");
        jobject ids = env_->CallStaticObjectMethod(wrapper_, m);
        EXPECT_FALSE(env_->ExceptionCheck());
        const bool started = ids != nullptr;
        if (ids != nullptr) env_->DeleteLocalRef(ids);
        return started;
    }

    // The answer of the other library's telvoGetCertificates: TELVO_NOT_STARTED until it is started.
    static int apiCertificates() {
        auto getCertificates = symbol<int (*)(char***, int*)>(api_, "telvoGetCertificates");
        auto release = symbol<int (*)(void*)>(api_, "telvoFree");
        char** ids = nullptr;
        int count = 0;
        const int status = getCertificates(&ids, &count);
        if (status == TELVO_OK) {
            for (int i = 0; i < count; ++i) release(ids[i]);
            release(ids);
        }
        return status;
    }

    static void* api_;
    static JavaVM* vm_;
    static JNIEnv* env_;
    static jclass wrapper_;
};

void* BothLibraries::api_ = nullptr;
JavaVM* BothLibraries::vm_ = nullptr;
JNIEnv* BothLibraries::env_ = nullptr;
jclass BothLibraries::wrapper_ = nullptr;

TEST_F(BothLibraries, EachKeepsItsOwnState) {
    telvo::test::TempDir home;
    auto apiStartup = symbol<int (*)(const char*)>(api_, "telvoStartup");
    auto apiShutdown = symbol<int (*)()>(api_, "telvoShutdown");
    ASSERT_NE(apiStartup, nullptr);
    ASSERT_NE(apiShutdown, nullptr);

    // The natives start the JNI library's copy; the other one stays as it was.
    jstring javaHome = env_->NewStringUTF((home / "java").c_str());
    ASSERT_EQ(javaStatus("telvoStartup", "(Ljava/lang/String;)Lcom/telvo/api/TelvoStatus;", javaHome), TELVO_OK);
    env_->DeleteLocalRef(javaHome);
    EXPECT_TRUE(javaStarted());
    EXPECT_EQ(apiCertificates(), TELVO_NOT_STARTED);

    // The application's calls start and stop the other copy; the natives' copy stays started.
    ASSERT_EQ(apiStartup((home / "c").c_str()), TELVO_OK);
    EXPECT_EQ(apiCertificates(), TELVO_OK);
    ASSERT_EQ(javaStatus("telvoShutdown", "()Lcom/telvo/api/TelvoStatus;"), TELVO_OK);
    EXPECT_FALSE(javaStarted());
    EXPECT_EQ(apiCertificates(), TELVO_OK);
    EXPECT_EQ(apiShutdown(), TELVO_OK);
    EXPECT_EQ(apiCertificates(), TELVO_NOT_STARTED);
}

// Each library records the path of its own file at load time.
TEST_F(BothLibraries, EachKnowsItsOwnFile) {
    void* jni = dlopen(env("TELVO_JNI_LIB").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(jni, nullptr) << "the virtual machine did not load the JNI library";
    auto apiPath = symbol<const char* const*>(api_, "dynlibPath__");
    auto jniPath = symbol<const char* const*>(jni, "dynlibPath__");
    ASSERT_NE(apiPath, nullptr);
    ASSERT_NE(jniPath, nullptr);
    ASSERT_NE(*apiPath, nullptr);
    ASSERT_NE(*jniPath, nullptr);
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::canonical(*apiPath), fs::canonical(env("TELVO_API_LIB")));
    EXPECT_EQ(fs::canonical(*jniPath), fs::canonical(env("TELVO_JNI_LIB")));
    dlclose(jni);
}

}  // namespace
