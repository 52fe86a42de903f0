// Lists the devices on the local network through the C interface, from the namespace it is
// started in, in a fresh home directory: "count <n>" and then one "device <name>" per entry.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "telvo_client_api.h"

int main() {
    std::string home = (std::filesystem::temp_directory_path() / "telvo-sessions-probe-XXXXXX").string();
    if (::mkdtemp(home.data()) == nullptr) return 2;
    int status = telvoStartup(home.c_str());
    if (status != TELVO_OK) {
        std::cout << "startup " << status << "\n";
        return 1;
    }
    char** names = nullptr;
    int count = -1;
    status = telvoGetLocalDevices(&names, &count);
    if (status != TELVO_OK) {
        std::cout << "status " << status << "\n";
    } else {
        std::cout << "count " << count << "\n";
        for (int i = 0; i < count; ++i) {
            std::cout << "device " << names[i] << "\n";
            telvoFree(names[i]);
        }
        telvoFree(names);
    }
    telvoShutdown();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
