// Runs a fuzz entry point once over every file of the given files or folders. Used where libFuzzer
// is not available (the gcc sanitizer build), so the seed inputs are replayed as regression tests.
//   replay [-timeout=<seconds>] <file or folder>...
// -timeout: an input that takes more CPU seconds than this fails the run, as a slow unit does
// under libFuzzer.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {
double unitLimit = 0;  // seconds; 0: none

double cpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int runFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const double start = cpuSeconds();
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    const double used = cpuSeconds() - start;
    if (unitLimit > 0 && used > unitLimit) {
        std::fprintf(stderr, "slow unit: %s took %.2f s of CPU (limit %.2f s)\n", p.c_str(), used, unitLimit);
        return 1;
    }
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    int inputs = 0;
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-timeout=", 9) == 0) {
            unitLimit = std::atof(argv[i] + 9);
            continue;
        }
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
                if (e.is_regular_file()) {
                    failures += runFile(e.path());
                    ++inputs;
                }
            }
        } else {
            failures += runFile(p);
            ++inputs;
        }
    }
    std::printf("replayed %d inputs\n", inputs);
    if (inputs == 0) {
        std::fprintf(stderr, "no seed inputs found\n");
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
