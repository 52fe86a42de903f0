// The Java natives of com.telvo.api.TelvoCApiWrapper. Each converts its Java arguments, calls the C
// function of its own name once, converts what that function produced and frees it with telvoFree.
//
// Strings cross as standard UTF-8: the virtual machine's own "modified UTF-8" would change
// characters outside the Basic Multilingual Plane and NUL, and building a string from 4-byte UTF-8
// that way is undefined. Java strings are converted here from their UTF-16 characters, strictly: a
// string holding U+0000 cannot become a C string without changing its meaning, and one holding a
// surrogate without its pair has no UTF-8 form at all (String.getBytes would put '?' in its place,
// so the library would act on another text), so both are refused with TELVO_ILLEGAL_PARAMETER.
// Strings from C become Java strings through new String with the UTF-8 charset.
//
// The Java classes are found by name on every call, and the result class is found before the C
// function runs: when it is missing the native returns null with the virtual machine's
// NoClassDefFoundError pending and has done nothing (no session or stream is opened that Java
// could never close). Only local references are made; those made in loops are deleted at once.

#include <jni.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "telvo_client_api.h"

namespace {

constexpr const char* kStatusClass = "com/telvo/api/TelvoStatus";
constexpr const char* kConnectionTypeClass = "com/telvo/api/TelvoConnectionType";
constexpr jlong kCarrierCapacity = 8;

// A local reference deleted when it goes out of scope.
template <typename T>
class Local {
public:
    Local(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    ~Local() {
        if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
    }
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;
    T get() const { return ref_; }
    // Hands the reference to the caller (a native's result).
    T release() {
        T r = ref_;
        ref_ = nullptr;
        return r;
    }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    JNIEnv* env_;
    T ref_;
};

// StandardCharsets.UTF_8 as a local reference; null with an exception pending on failure.
jobject utf8Charset(JNIEnv* env) {
    Local<jclass> charsets(env, env->FindClass("java/nio/charset/StandardCharsets"));
    if (!charsets) return nullptr;
    jfieldID field = env->GetStaticFieldID(charsets.get(), "UTF_8", "Ljava/nio/charset/Charset;");
    if (field == nullptr) return nullptr;
    return env->GetStaticObjectField(charsets.get(), field);
}

// A new Java string from UTF-8 bytes (any byte, NUL included; malformed sequences become U+FFFD).
// Null with an exception pending when the virtual machine cannot make it.
jstring newString(JNIEnv* env, const char* data, size_t length) {
    if (length > static_cast<size_t>(INT32_MAX)) return nullptr;
    Local<jbyteArray> bytes(env, env->NewByteArray(static_cast<jsize>(length)));
    if (env->ExceptionCheck() || !bytes) return nullptr;
    if (length > 0) env->SetByteArrayRegion(bytes.get(), 0, static_cast<jsize>(length), reinterpret_cast<const jbyte*>(data));
    Local<jobject> charset(env, utf8Charset(env));
    if (!charset) return nullptr;
    Local<jclass> stringClass(env, env->FindClass("java/lang/String"));
    if (!stringClass) return nullptr;
    jmethodID init = env->GetMethodID(stringClass.get(), "<init>", "([BLjava/nio/charset/Charset;)V");
    if (init == nullptr) return nullptr;
    return static_cast<jstring>(env->NewObject(stringClass.get(), init, bytes.get(), charset.get()));
}

jstring newString(JNIEnv* env, const char* text) { return text == nullptr ? nullptr : newString(env, text, std::strlen(text)); }

// A new byte[] holding a copy of the buffer; null when it cannot be made.
jbyteArray charArrayToJavaArray(JNIEnv* env, const char* data, size_t length) {
    if (length > static_cast<size_t>(INT32_MAX)) return nullptr;
    jbyteArray array = env->NewByteArray(static_cast<jsize>(length));
    if (env->ExceptionCheck() || array == nullptr) return nullptr;
    if (length > 0) env->SetByteArrayRegion(array, 0, static_cast<jsize>(length), reinterpret_cast<const jbyte*>(data));
    return array;
}

// A String[] of the texts, in order; null when it cannot be made.
jobjectArray stringArrayToJavaArray(JNIEnv* env, char** texts, int count) {
    if (count < 0) return nullptr;
    Local<jclass> stringClass(env, env->FindClass("java/lang/String"));
    if (!stringClass) return nullptr;
    Local<jobjectArray> array(env, env->NewObjectArray(count, stringClass.get(), nullptr));
    if (env->ExceptionCheck() || !array) return nullptr;
    for (int j = 0; j < count; ++j) {
        // Deleted before the next element: a long list must not fill the local reference table.
        Local<jstring> element(env, newString(env, texts[j]));
        if (env->ExceptionCheck()) return nullptr;
        env->SetObjectArrayElement(array.get(), j, element.get());
    }
    return array.release();
}

// Status and connection-type objects. Both classes are looked up before the C call runs so
// that a missing one changes nothing; `convert` is called after it.
struct EnumLookup {
    JNIEnv* env;
    jclass cls = nullptr;
    jmethodID fromInteger = nullptr;

    ~EnumLookup() {
        if (cls != nullptr) env->DeleteLocalRef(cls);
    }
    jobject convert(int code) const {
        return fromInteger == nullptr ? nullptr : env->CallStaticObjectMethod(cls, fromInteger, static_cast<jint>(code));
    }
};

bool lookupStatus(JNIEnv* env, EnumLookup& out) {
    out.env = env;
    out.cls = env->FindClass(kStatusClass);
    if (out.cls == nullptr) {
        std::printf("ERROR: Could not find class %s\n", kStatusClass);
        std::fflush(stdout);
        return false;
    }
    out.fromInteger = env->GetStaticMethodID(out.cls, "fromInteger", "(I)Lcom/telvo/api/TelvoStatus;");
    if (out.fromInteger == nullptr) {
        std::printf("ERROR: Could not convert status %p from integer\n", static_cast<void*>(out.cls));
        std::fflush(stdout);
        return false;
    }
    return true;
}

bool lookupConnectionType(JNIEnv* env, EnumLookup& out) {
    out.env = env;
    out.cls = env->FindClass(kConnectionTypeClass);
    if (out.cls == nullptr) return false;
    out.fromInteger = env->GetStaticMethodID(out.cls, "fromInteger", "(I)Lcom/telvo/api/TelvoConnectionType;");
    return out.fromInteger != nullptr;
}

// A result class and its constructor, found before the C call.
struct ResultClass {
    ResultClass(JNIEnv* e, const char* name, const char* signature) : env(e), cls(e->FindClass(name)) {
        if (cls != nullptr) init = env->GetMethodID(cls, "<init>", signature);
    }
    ~ResultClass() {
        if (cls != nullptr) env->DeleteLocalRef(cls);
    }
    ResultClass(const ResultClass&) = delete;
    ResultClass& operator=(const ResultClass&) = delete;
    bool ok() const { return init != nullptr; }

    JNIEnv* env;
    jclass cls;
    jmethodID init = nullptr;
};

// Standard UTF-8 of UTF-16 characters; false when a surrogate stands without its pair.
bool utf16ToUtf8(const std::vector<jchar>& units, std::string& out) {
    out.clear();
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

// The converted arguments of one call. Strings and arrays are copied, so nothing of the virtual
// machine stays pinned during the C call and nothing needs releasing on any way out.
class Args {
public:
    explicit Args(JNIEnv* env) : env_(env) {}

    // The string as standard UTF-8; null passes a null pointer. A string holding U+0000 or an
    // unpaired surrogate makes the call illegal.
    const char* str(jstring s) {
        strings_.emplace_back();
        Text& t = strings_.back();
        if (s == nullptr || failed()) return nullptr;
        const jsize n = env_->GetStringLength(s);
        std::vector<jchar> units(static_cast<size_t>(n));
        if (n > 0) env_->GetStringRegion(s, 0, n, units.data());
        if (failed()) return nullptr;
        if (!utf16ToUtf8(units, t.bytes) || t.bytes.find('\0') != std::string::npos) illegal_ = true;
        t.present = true;
        return t.bytes.c_str();
    }

    // The array's bytes; null passes a null pointer and length 0.
    const std::vector<char>* bytes(jbyteArray a) {
        arrays_.emplace_back();
        if (a == nullptr || failed()) return nullptr;
        std::vector<char>& v = arrays_.back();
        const jsize n = env_->GetArrayLength(a);
        v.resize(static_cast<size_t>(n));
        if (n > 0) env_->GetByteArrayRegion(a, 0, n, reinterpret_cast<jbyte*>(v.data()));
        return &v;
    }

    // The handle carried by a Session, Tunnel or Stream; null when there is none.
    template <typename Handle>
    Handle* handle(jobject holder) {
        if (holder == nullptr || failed()) return nullptr;
        Local<jclass> cls(env_, env_->GetObjectClass(holder));
        jmethodID getHandle = env_->GetMethodID(cls.get(), "getHandle", "()Ljava/lang/Object;");
        if (getHandle == nullptr) {
            // Not a handle object: the C function answers for the null handle.
            env_->ExceptionClear();
            return nullptr;
        }
        Local<jobject> carrier(env_, env_->CallObjectMethod(holder, getHandle));
        if (env_->ExceptionCheck() || !carrier) return nullptr;
        // Only a direct buffer of the carrier's size is taken for a handle; anything else is none.
        Local<jclass> bufferClass(env_, env_->FindClass("java/nio/Buffer"));
        if (!bufferClass) return nullptr;
        if (!env_->IsInstanceOf(carrier.get(), bufferClass.get())) return nullptr;
        if (env_->GetDirectBufferCapacity(carrier.get()) != kCarrierCapacity) return nullptr;
        return static_cast<Handle*>(env_->GetDirectBufferAddress(carrier.get()));
    }

    // An exception of the virtual machine is pending: the native returns null at once.
    bool failed() const { return env_->ExceptionCheck() == JNI_TRUE; }
    // A string argument held U+0000 or an unpaired surrogate.
    bool illegal() const { return illegal_; }

private:
    struct Text {
        bool present = false;
        std::string bytes;
    };
    JNIEnv* env_;
    // Deques never move their elements, so the pointers handed out stay valid.
    std::deque<Text> strings_;
    std::deque<std::vector<char>> arrays_;
    bool illegal_ = false;
};

// The carrier of a new handle: a direct buffer at the handle's address; null for no handle.
jobject newCarrier(JNIEnv* env, void* handle, int status) {
    if (status != TELVO_OK || handle == nullptr) return nullptr;
    return env->NewDirectByteBuffer(handle, kCarrierCapacity);
}

// The common course of the natives that answer a TelvoStatus.
template <typename Call>
jobject statusNative(JNIEnv* env, Args& args, Call call) {
    if (args.failed()) return nullptr;
    EnumLookup status{env};
    if (!lookupStatus(env, status)) return nullptr;
    const int result = args.illegal() ? TELVO_ILLEGAL_PARAMETER : call();
    return status.convert(result);
}

// Session, Tunnel or Stream from a handle-opening call.
template <typename Handle, typename Call>
jobject handleNative(JNIEnv* env, Args& args, const char* className, Call call) {
    if (args.failed()) return nullptr;
    ResultClass result(env, className, "(Ljava/lang/Object;I)V");
    if (!result.ok()) return nullptr;
    Handle* handle = nullptr;
    const int status = args.illegal() ? TELVO_ILLEGAL_PARAMETER : call(&handle);
    Local<jobject> carrier(env, newCarrier(env, handle, status));
    if (env->ExceptionCheck()) return nullptr;
    return env->NewObject(result.cls, result.init, carrier.get(), static_cast<jint>(status));
}

// RpcResult from a call that may hand out a text.
template <typename Call>
jobject rpcNative(JNIEnv* env, Args& args, Call call) {
    if (args.failed()) return nullptr;
    ResultClass result(env, "com/telvo/api/RpcResult", "(Ljava/lang/String;I)V");
    if (!result.ok()) return nullptr;
    char* text = nullptr;
    const int status = args.illegal() ? TELVO_ILLEGAL_PARAMETER : call(&text);
    Local<jstring> jtext(env, newString(env, text));
    if (text != nullptr) telvoFree(text);
    if (env->ExceptionCheck()) return nullptr;
    return env->NewObject(result.cls, result.init, jtext.get(), static_cast<jint>(status));
}

// UrlResult from a fetch or a post.
template <typename Call>
jobject urlNative(JNIEnv* env, Args& args, Call call) {
    if (args.failed()) return nullptr;
    ResultClass result(env, "com/telvo/api/UrlResult", "([BLjava/lang/String;I)V");
    if (!result.ok()) return nullptr;
    char* data = nullptr;
    size_t length = 0;
    char* mimeType = nullptr;
    const int status = args.illegal() ? TELVO_ILLEGAL_PARAMETER : call(&data, &length, &mimeType);
    jbyteArray jdata = nullptr;
    jstring jmime = nullptr;
    if (status == TELVO_OK) {
        jdata = charArrayToJavaArray(env, data == nullptr ? "" : data, data == nullptr ? 0 : length);
        if (!env->ExceptionCheck()) jmime = newString(env, mimeType);
    }
    Local<jbyteArray> dataRef(env, jdata);
    Local<jstring> mimeRef(env, jmime);
    if (data != nullptr) telvoFree(data);
    if (mimeType != nullptr) telvoFree(mimeType);
    if (env->ExceptionCheck()) return nullptr;
    return env->NewObject(result.cls, result.init, dataRef.get(), mimeRef.get(), static_cast<jint>(status));
}

// String[] from a call that hands out a list of texts.
template <typename Call>
jobjectArray listNative(JNIEnv* env, Call call) {
    char** texts = nullptr;
    int count = 0;
    const int status = call(&texts, &count);
    if (status != TELVO_OK) return nullptr;
    jobjectArray array = stringArrayToJavaArray(env, texts, count);
    if (texts != nullptr) {
        for (int j = 0; j < count; ++j) telvoFree(texts[j]);
        telvoFree(texts);
    }
    return array;
}

const char* dataOf(const std::vector<char>* v) { return v == nullptr || v->empty() ? nullptr : v->data(); }
size_t sizeOf(const std::vector<char>* v) { return v == nullptr ? 0 : v->size(); }

}  // namespace

#define TELVO_NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_telvo_api_TelvoCApiWrapper_##name

TELVO_NATIVE(jobject, telvoStartup)(JNIEnv* env, jclass, jstring home) {
    Args a(env);
    const char* h = a.str(home);
    return statusNative(env, a, [&] { return telvoStartup(h); });
}

TELVO_NATIVE(jobject, telvoSetStaticResourceDir)(JNIEnv* env, jclass, jstring dir) {
    Args a(env);
    const char* d = a.str(dir);
    return statusNative(env, a, [&] { return telvoSetStaticResourceDir(d); });
}

TELVO_NATIVE(jobject, telvoInstallDefaultStaticResources)(JNIEnv* env, jclass, jstring dir) {
    Args a(env);
    const char* d = a.str(dir);
    return statusNative(env, a, [&] { return telvoInstallDefaultStaticResources(d); });
}

TELVO_NATIVE(jobject, telvoShutdown)(JNIEnv* env, jclass) {
    Args a(env);
    return statusNative(env, a, [] { return telvoShutdown(); });
}

TELVO_NATIVE(jobject, telvoSetOption)(JNIEnv* env, jclass, jstring name, jstring value) {
    Args a(env);
    const char* n = a.str(name);
    const char* v = a.str(value);
    return statusNative(env, a, [&] { return telvoSetOption(n, v); });
}

TELVO_NATIVE(jobject, telvoOpenSession)(JNIEnv* env, jclass, jstring profileId, jstring password) {
    Args a(env);
    const char* id = a.str(profileId);
    const char* pw = a.str(password);
    return handleNative<telvo_opaque_handle>(env, a, "com/telvo/api/Session",
                                             [&](telvo_opaque_handle** h) { return telvoOpenSession(h, id, pw); });
}

TELVO_NATIVE(jobject, telvoOpenSessionBare)(JNIEnv* env, jclass) {
    Args a(env);
    return handleNative<telvo_opaque_handle>(env, a, "com/telvo/api/Session",
                                             [](telvo_opaque_handle** h) { return telvoOpenSessionBare(h); });
}

TELVO_NATIVE(jobject, telvoCloseSession)(JNIEnv* env, jclass, jobject session) {
    Args a(env);
    telvo_opaque_handle* s = a.handle<telvo_opaque_handle>(session);
    return statusNative(env, a, [&] { return telvoCloseSession(s); });
}

TELVO_NATIVE(jobject, telvoSetBasestationAuthJson)(JNIEnv* env, jclass, jstring json, jobject session) {
    Args a(env);
    const char* j = a.str(json);
    telvo_opaque_handle* s = a.handle<telvo_opaque_handle>(session);
    return statusNative(env, a, [&] { return telvoSetBasestationAuthJson(s, j); });
}

TELVO_NATIVE(jobject, telvoRpcSetDefaultInterface)(JNIEnv* env, jclass, jstring definition, jobject session) {
    Args a(env);
    const char* d = a.str(definition);
    telvo_opaque_handle* s = a.handle<telvo_opaque_handle>(session);
    return rpcNative(env, a, [&](char** error) {
        const int status = telvoRpcSetDefaultInterface(s, d, error);
        // Only the error document of a failure is the result's text.
        if (status != TELVO_FAILED_WITH_JSON && *error != nullptr) {
            telvoFree(*error);
            *error = nullptr;
        }
        return status;
    });
}

TELVO_NATIVE(jobject, telvoRpcSetInterface)(JNIEnv* env, jclass, jstring host, jstring definition, jobject session) {
    Args a(env);
    const char* h = a.str(host);
    const char* d = a.str(definition);
    telvo_opaque_handle* s = a.handle<telvo_opaque_handle>(session);
    return rpcNative(env, a, [&](char** error) {
        const int status = telvoRpcSetInterface(s, h, d, error);
        if (status != TELVO_FAILED_WITH_JSON && *error != nullptr) {
            telvoFree(*error);
            *error = nullptr;
        }
        return status;
    });
}

TELVO_NATIVE(jobject, telvoRpcInvoke)(JNIEnv* env, jclass, jstring url, jobject session) {
    Args a(env);
    const char* u = a.str(url);
    telvo_opaque_handle* s = a.handle<telvo_opaque_handle>(session);
    return rpcNative(env, a, [&](char** json) { return telvoRpcInvoke(s, u, json); });
}

TELVO_NATIVE(jobject, telvoFetchUrl)(JNIEnv* env, jclass, jstring url, jobject session) {
    Args a(env);
    const char* u = a.str(url);
    telvo_opaque_handle* s = a.handle<telvo_opaque_handle>(session);
    return urlNative(env, a, [&](char** data, size_t* length, char** mimeType) {
        return telvoFetchUrl(s, u, data, length, mimeType);
    });
}

TELVO_NATIVE(jobject, telvoSubmitPostData)(JNIEnv* env, jclass, jstring url, jbyteArray postData, jstring postDataType,
                                           jobject session) {
    Args a(env);
    const char* u = a.str(url);
    const char* type = a.str(postDataType);
    const std::vector<char>* body = a.bytes(postData);
    telvo_opaque_handle* s = a.handle<telvo_opaque_handle>(session);
    return urlNative(env, a, [&](char** data, size_t* length, char** mimeType) {
        return telvoSubmitPostData(s, u, dataOf(body), sizeOf(body), type, data, length, mimeType);
    });
}

TELVO_NATIVE(jstring, telvoGetSessionToken)(JNIEnv* env, jclass, jobject session) {
    Args a(env);
    telvo_opaque_handle* s = a.handle<telvo_opaque_handle>(session);
    if (a.failed()) return nullptr;
    char buffer[65] = {0};
    size_t length = 0;
    if (telvoGetSessionToken(s, buffer, sizeof buffer, &length) != TELVO_OK || length > 64) return nullptr;
    return newString(env, buffer, length);
}

TELVO_NATIVE(jobject, telvoCreateProfile)(JNIEnv* env, jclass, jstring email, jstring password) {
    Args a(env);
    const char* e = a.str(email);
    const char* p = a.str(password);
    return statusNative(env, a, [&] { return telvoCreateProfile(e, p); });
}

TELVO_NATIVE(jobject, telvoCreateSelfSignedProfile)(JNIEnv* env, jclass, jstring profileId, jstring password) {
    Args a(env);
    const char* id = a.str(profileId);
    const char* p = a.str(password);
    return statusNative(env, a, [&] { return telvoCreateSelfSignedProfile(id, p); });
}

TELVO_NATIVE(jobject, telvoRemoveProfile)(JNIEnv* env, jclass, jstring profileId) {
    Args a(env);
    const char* id = a.str(profileId);
    return statusNative(env, a, [&] { return telvoRemoveProfile(id); });
}

TELVO_NATIVE(jobject, telvoGetFingerprint)(JNIEnv* env, jclass, jstring profileId, jbyteArray fingerprint) {
    Args a(env);
    const char* id = a.str(profileId);
    // The C function writes 16 bytes: a missing or shorter array is refused before it runs.
    const bool fits = !a.failed() && fingerprint != nullptr && env->GetArrayLength(fingerprint) >= 16;
    return statusNative(env, a, [&] {
        if (!fits) return static_cast<int>(TELVO_ILLEGAL_PARAMETER);
        char buffer[16] = {0};
        const int status = telvoGetFingerprint(id, buffer);
        if (status == TELVO_OK) env->SetByteArrayRegion(fingerprint, 0, 16, reinterpret_cast<const jbyte*>(buffer));
        return status;
    });
}

TELVO_NATIVE(jobject, telvoSignup)(JNIEnv* env, jclass, jstring email, jstring password) {
    Args a(env);
    const char* e = a.str(email);
    const char* p = a.str(password);
    return statusNative(env, a, [&] { return telvoSignup(e, p); });
}

TELVO_NATIVE(jobject, telvoResetAccountPassword)(JNIEnv* env, jclass, jstring email) {
    Args a(env);
    const char* e = a.str(email);
    return statusNative(env, a, [&] { return telvoResetAccountPassword(e); });
}

TELVO_NATIVE(jobject, telvoProbeNetwork)(JNIEnv* env, jclass, jint timeoutMs, jstring host) {
    Args a(env);
    const char* h = a.str(host);
    return statusNative(env, a, [&] {
        // A negative time-out would become an almost endless wait as the C interface's unsigned size.
        if (timeoutMs < 0) return static_cast<int>(TELVO_ILLEGAL_PARAMETER);
        return telvoProbeNetwork(static_cast<size_t>(timeoutMs), h);
    });
}

TELVO_NATIVE(jobjectArray, telvoGetProtocolPrefixes)(JNIEnv* env, jclass) {
    return listNative(env, [](char*** texts, int* count) { return telvoGetProtocolPrefixes(texts, count); });
}

TELVO_NATIVE(jobjectArray, telvoGetCertificates)(JNIEnv* env, jclass) {
    return listNative(env, [](char*** texts, int* count) { return telvoGetCertificates(texts, count); });
}

TELVO_NATIVE(jobjectArray, telvoGetLocalDevices)(JNIEnv* env, jclass) {
    return listNative(env, [](char*** texts, int* count) { return telvoGetLocalDevices(texts, count); });
}

TELVO_NATIVE(jobject, telvoTunnelOpenTcp)(JNIEnv* env, jclass, jint localPort, jstring deviceId, jstring remoteHost,
                                          jint remotePort, jobject session) {
    Args a(env);
    const char* d = a.str(deviceId);
    const char* r = a.str(remoteHost);
    telvo_opaque_handle* s = a.handle<telvo_opaque_handle>(session);
    return handleNative<telvo_opaque_tunnel>(env, a, "com/telvo/api/Tunnel", [&](telvo_opaque_tunnel** t) {
        return telvoTunnelOpenTcp(t, s, localPort, d, r, remotePort);
    });
}

TELVO_NATIVE(jobject, telvoTunnelClose)(JNIEnv* env, jclass, jobject tunnel) {
    Args a(env);
    telvo_opaque_tunnel* t = a.handle<telvo_opaque_tunnel>(tunnel);
    return statusNative(env, a, [&] { return telvoTunnelClose(t); });
}

TELVO_NATIVE(jobject, telvoTunnelInfo)(JNIEnv* env, jclass, jobject tunnel) {
    Args a(env);
    telvo_opaque_tunnel* t = a.handle<telvo_opaque_tunnel>(tunnel);
    if (a.failed()) return nullptr;
    ResultClass result(env, "com/telvo/api/TunnelInfoResult", "(IIIII)V");
    if (!result.ok()) return nullptr;
    int32_t state = TELVO_TUNNEL_STATE_UNKNOWN;
    const int status = telvoTunnelInfo(t, TELVO_TUNNEL_INFO_STATE, sizeof state, &state);
    uint16_t port = 0;
    telvoTunnelInfo(t, TELVO_TUNNEL_INFO_PORT, sizeof port, &port);
    int32_t version = 0;
    telvoTunnelInfo(t, TELVO_TUNNEL_INFO_VERSION, sizeof version, &version);
    int32_t lastError = 0;
    telvoTunnelInfo(t, TELVO_TUNNEL_INFO_LAST_ERROR, sizeof lastError, &lastError);
    return env->NewObject(result.cls, result.init, static_cast<jint>(version), static_cast<jint>(state),
                          static_cast<jint>(lastError), static_cast<jint>(port), static_cast<jint>(status));
}

TELVO_NATIVE(jobject, telvoStreamOpen)(JNIEnv* env, jclass, jstring deviceId, jobject session) {
    Args a(env);
    const char* d = a.str(deviceId);
    telvo_opaque_handle* s = a.handle<telvo_opaque_handle>(session);
    return handleNative<telvo_opaque_stream>(env, a, "com/telvo/api/Stream",
                                             [&](telvo_opaque_stream** st) { return telvoStreamOpen(st, s, d); });
}

TELVO_NATIVE(jobject, telvoStreamClose)(JNIEnv* env, jclass, jobject stream) {
    Args a(env);
    telvo_opaque_stream* st = a.handle<telvo_opaque_stream>(stream);
    return statusNative(env, a, [&] { return telvoStreamClose(st); });
}

TELVO_NATIVE(jobject, telvoStreamRead)(JNIEnv* env, jclass, jobject stream) {
    Args a(env);
    telvo_opaque_stream* st = a.handle<telvo_opaque_stream>(stream);
    if (a.failed()) return nullptr;
    ResultClass result(env, "com/telvo/api/StreamReadResult", "([BI)V");
    if (!result.ok()) return nullptr;
    char* data = nullptr;
    size_t length = 0;
    const int status = telvoStreamRead(st, &data, &length);
    Local<jbyteArray> bytes(env, status == TELVO_OK ? charArrayToJavaArray(env, data == nullptr ? "" : data,
                                                                          data == nullptr ? 0 : length)
                                                    : nullptr);
    if (data != nullptr) telvoFree(data);
    if (env->ExceptionCheck()) return nullptr;
    return env->NewObject(result.cls, result.init, bytes.get(), static_cast<jint>(status));
}

TELVO_NATIVE(jobject, telvoStreamWrite)(JNIEnv* env, jclass, jbyteArray data, jobject stream) {
    Args a(env);
    const std::vector<char>* bytes = a.bytes(data);
    telvo_opaque_stream* st = a.handle<telvo_opaque_stream>(stream);
    return statusNative(env, a, [&] { return telvoStreamWrite(st, dataOf(bytes), sizeOf(bytes)); });
}

TELVO_NATIVE(jobject, telvoStreamConnectionType)(JNIEnv* env, jclass, jobject stream) {
    Args a(env);
    telvo_opaque_stream* st = a.handle<telvo_opaque_stream>(stream);
    if (a.failed()) return nullptr;
    EnumLookup type{env};
    if (!lookupConnectionType(env, type)) {
        // No message for this class; an exception from the lookup stays pending.
        return nullptr;
    }
    telvo_connection_type value = TELVO_CONNECTION_TYPE_UNKNOWN;
    const int status = telvoStreamConnectionType(st, &value);
    return type.convert(status == TELVO_OK ? static_cast<int>(value) : -1);
}

TELVO_NATIVE(jobject, telvoStreamSetOption)(JNIEnv* env, jclass, jint option, jbyteArray value, jobject stream) {
    Args a(env);
    const std::vector<char>* bytes = a.bytes(value);
    telvo_opaque_stream* st = a.handle<telvo_opaque_stream>(stream);
    return statusNative(env, a, [&] {
        return telvoStreamSetOption(st, static_cast<telvo_stream_option>(option), dataOf(bytes), sizeOf(bytes));
    });
}

TELVO_NATIVE(jstring, telvoVersion)(JNIEnv* env, jclass) {
    int major = 0;
    int minor = 0;
    telvoVersion(&major, &minor);
    const std::string text = std::to_string(major) + "." + std::to_string(minor);
    return newString(env, text.data(), text.size());
}

TELVO_NATIVE(jstring, telvoVersionString)(JNIEnv* env, jclass) {
    char* text = nullptr;
    if (telvoVersionString(&text) != TELVO_OK) return nullptr;
    jstring result = newString(env, text);
    telvoFree(text);
    return result;
}
