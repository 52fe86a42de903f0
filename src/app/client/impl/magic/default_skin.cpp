#include "app/client/impl/magic/default_skin.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "base/log.h"

TELVO_LOG_MODULE(BROWSER);

namespace telvo {

namespace skin_data {
extern const unsigned char zip[];
extern const std::size_t zipSize;
}  // namespace skin_data

const unsigned char* defaultSkinZip() { return skin_data::zip; }

std::size_t defaultSkinZipSize() { return skin_data::zipSize; }

namespace {

namespace fs = std::filesystem;

bool sameContent(const fs::path& path) {
    std::error_code ec;
    if (fs::file_size(path, ec) != skin_data::zipSize || ec) return false;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> content(skin_data::zipSize);
    return in.read(content.data(), static_cast<std::streamsize>(content.size())) &&
           std::equal(content.begin(), content.end(), reinterpret_cast<const char*>(skin_data::zip));
}

}  // namespace

bool installDefaultSkinBundle(const std::string& dir) {
    // Checked once per directory and process: pages ask for the bundle on every request.
    static std::mutex* mutex = new std::mutex();
    static auto* done = new std::set<std::string>();
    std::lock_guard<std::mutex> lock(*mutex);
    const fs::path target = fs::path(dir) / "skins" / "telvo" / "skin.zip";
    std::error_code ec;
    if (done->count(dir) != 0 && fs::exists(target, ec)) return true;
    if (!sameContent(target)) {
        fs::create_directories(target.parent_path(), ec);
        const fs::path temporary = target.string() + ".new" + std::to_string(std::random_device()());
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out.write(reinterpret_cast<const char*>(skin_data::zip), static_cast<std::streamsize>(skin_data::zipSize)) ||
                !out.flush()) {
                TLOG_ERROR << "Could not write the default skin bundle to " << temporary.string();
                fs::remove(temporary, ec);
                return false;
            }
        }
        fs::rename(temporary, target, ec);
        if (ec) {
            TLOG_ERROR << "Could not install the default skin bundle at " << target.string() << ": " << ec.message();
            fs::remove(temporary, ec);
            return false;
        }
        TLOG_INFO << "Installed the built-in default skin bundle at " << target.string();
    }
    done->insert(dir);
    return true;
}

}  // namespace telvo
