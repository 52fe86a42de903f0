// One page fetch through the C interface, for tests that run the library inside a network
// namespace (ip netns exec ... page_fetch <home> <url>). Prints "status=", "mime=", "elapsed_ms="
// (the fetch alone) and, after an empty line, the document.
#include <chrono>
#include <cstdio>
#include <string>

#include "telvo_client_api.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: page_fetch <home directory> <url>\n");
        return 2;
    }
    if (telvoStartup(argv[1]) != TELVO_OK) return 3;
    telvo_opaque_handle* session = nullptr;
    if (telvoOpenSessionBare(&session) != TELVO_OK) return 4;
    char* document = nullptr;
    size_t length = 0;
    char* mime = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const int status = telvoFetchUrl(session, argv[2], &document, &length, &mime);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("status=%d\nmime=%s\nelapsed_ms=%lld\n\n", status, mime != nullptr ? mime : "",
                static_cast<long long>(elapsed));
    if (document != nullptr) std::fwrite(document, 1, length, stdout);
    telvoFree(document);
    telvoFree(mime);
    telvoCloseSession(session);
    telvoShutdown();
    return 0;
}
