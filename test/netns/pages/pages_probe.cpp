// Fetches one self page through the C interface, from the namespace it is started in, in a fresh
// home directory whose configuration holds the given lines:
//   pages_probe <url> [<configuration line>...]
// prints "status <n>", "mime <type>" and "elapsed_ms <n>", then the document.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "telvo_client_api.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: pages_probe <url> [<configuration line>...]\n";
        return 2;
    }
    std::string home = (std::filesystem::temp_directory_path() / "telvo-pages-probe-XXXXXX").string();
    if (::mkdtemp(home.data()) == nullptr) return 2;
    std::filesystem::create_directories(home + "/configuration");
    {
        std::ofstream config(home + "/configuration/telvo_config.ini");
        for (int i = 2; i < argc; ++i) config << argv[i] << "\n";
    }
    int status = telvoStartup(home.c_str());
    telvo_opaque_handle* session = nullptr;
    if (status == TELVO_OK) status = telvoOpenSessionBare(&session);
    if (status != TELVO_OK) {
        std::cout << "startup " << status << "\n";
        return 1;
    }
    char* document = nullptr;
    size_t length = 0;
    char* mime = nullptr;
    const auto started = std::chrono::steady_clock::now();
    status = telvoFetchUrl(session, argv[1], &document, &length, &mime);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::cout << "status " << status << "\nmime " << (mime != nullptr ? mime : "") << "\nelapsed_ms " << elapsed
              << "\n";
    if (document != nullptr) std::cout << std::string(document, length);
    std::cout.flush();
    telvoFree(document);
    telvoFree(mime);
    telvoCloseSession(session);
    telvoShutdown();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
