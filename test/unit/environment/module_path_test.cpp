// The module directory of a shared library built with the environment code, loaded with
// dlopen directly and through a symbolic link. Each load runs in a fresh process: the loader
// would hand back an already loaded library instead of loading it again.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "unit/config/test_dirs.h"

namespace fs = std::filesystem;

namespace {

const std::string probe = TELVO_MODULE_PROBE;

struct Probe {
    explicit Probe(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    template <class F>
    F get(const char* name) const {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    std::string dynLibPath() const { return get<const char* (*)()>("telvoProbeDynLibPath")(); }
    std::string modulePath() const { return get<const char* (*)()>("telvoProbeModulePath")(); }
    std::string mapsDir(const char* name) const { return get<const char* (*)(const char*)>("telvoProbeMapsDir")(name); }
    void* handle;
};

// Exits 0 when every expectation holds, with a message on stderr otherwise.
// `cleanup` is removed before the exit: a re-executed child never runs its destructors.
void checkProbe(const std::string& loadPath, const std::string& expectedDir, const std::string& cleanup = "") {
    Probe p(loadPath);
    if (p.handle == nullptr) {
        fprintf(stderr, "dlopen failed: %s\n", dlerror());
        exit(2);
    }
    const std::string realDir = fs::canonical(probe).parent_path().string();
    const std::string name = fs::path(probe).filename().string();
    bool ok = true;
    auto expect = [&](const std::string& what, const std::string& got, const std::string& want) {
        if (got != want) {
            fprintf(stderr, "%s: got '%s', want '%s'\n", what.c_str(), got.c_str(), want.c_str());
            ok = false;
        }
    };
    expect("library path", p.dynLibPath(), loadPath);
    expect("module path", p.modulePath(), expectedDir);
    // The memory map shows the file the link resolves to.
    expect("maps by name", p.mapsDir(name.c_str()), realDir);
    expect("maps by pattern", p.mapsDir(""), realDir);
    if (!cleanup.empty()) fs::remove_all(cleanup);
    exit(ok ? 0 : 1);
}

class ModulePath : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ModulePath, LoadedDirectly) {
    EXPECT_EXIT(checkProbe(probe, fs::path(probe).parent_path().string()), ::testing::ExitedWithCode(0), "");
}

TEST_F(ModulePath, LoadedThroughASymlink) {
    telvo::test::TempDir dir;
    const std::string link = dir / "libtelvo_probe_link.so";
    fs::create_symlink(probe, link);
    EXPECT_EXIT(checkProbe(link, dir.path(), dir.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
