/*
 * Gives access to the two archives linked into the library and copies them to disk. Installing
 * compares each file with the built-in bytes and rewrites it only if they differ, through a
 * temporary file that is renamed over the target. A set of finished directories, shared by all
 * threads under one mutex, spares later calls the comparison.
 */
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
// `extern` is needed: a const at namespace scope otherwise has internal linkage and would not
// refer to the linked-in data.
extern const unsigned char zip[];
extern const std::size_t zipSize;
}  // namespace skin_data

namespace html_dd_data {
extern const unsigned char zip[];
extern const std::size_t zipSize;
}  // namespace html_dd_data

const unsigned char* defaultSkinZip() { return skin_data::zip; }

std::size_t defaultSkinZipSize() { return skin_data::zipSize; }

const unsigned char* defaultHtmlDdZip() { return html_dd_data::zip; }

std::size_t defaultHtmlDdZipSize() { return html_dd_data::zipSize; }

namespace {

namespace fs = std::filesystem;

bool sameContent(const fs::path& path, const unsigned char* data, std::size_t size) {
    std::error_code ec;
    // Comparing sizes first avoids reading a file that cannot match. A missing file sets `ec` and
    // counts as different.
    if (fs::file_size(path, ec) != size || ec) return false;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> content(size);
    return in.read(content.data(), static_cast<std::streamsize>(content.size())) &&
           std::equal(content.begin(), content.end(), reinterpret_cast<const char*>(data));
}

// Writes the bytes to `target` unless it holds them already, replacing it in one step.
bool installBlob(const fs::path& target, const unsigned char* data, std::size_t size) {
    if (sameContent(target, data, size)) return true;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // The temporary file lies beside the target, so the rename stays within one file system. The
    // random suffix keeps two processes installing at once from writing to the same file.
    const fs::path temporary = target.string() + ".new" + std::to_string(std::random_device()());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // The flush brings out write errors still held back by buffering, before the file can
        // replace the target. A directory that could not be created also shows up here, as a
        // stream that did not open.
        if (!out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size)) || !out.flush()) {
            TLOG_ERROR << "Could not write the built-in bundle to " << temporary.string();
            fs::remove(temporary, ec);
            return false;
        }
    }
    fs::rename(temporary, target, ec);
    if (ec) {
        TLOG_ERROR << "Could not install the built-in bundle at " << target.string() << ": " << ec.message();
        fs::remove(temporary, ec);
        return false;
    }
    TLOG_INFO << "Installed the built-in bundle at " << target.string();
    return true;
}

}  // namespace

bool installDefaultSkinBundle(const std::string& dir) {
    // Checked once per directory and process: pages ask for the bundle on every request.
    static std::mutex* mutex = new std::mutex();
    // Allocated and not deleted, like the mutex, so both stay usable while static objects are
    // destroyed at exit.
    static auto* done = new std::set<std::string>();
    // Held during the disk work too: a second caller waits and then finds the directory done.
    std::lock_guard<std::mutex> lock(*mutex);
    const fs::path skinDir = fs::path(dir) / "skins" / "telvo";
    const fs::path skin = skinDir / "skin.zip";
    const fs::path htmlDd = skinDir / "default_html_dd.zip";
    std::error_code ec;
    // A bundle deleted since the first check is installed again, but one whose content changed is
    // not noticed by this process, as only existence is tested here.
    if (done->count(dir) != 0 && fs::exists(skin, ec) && fs::exists(htmlDd, ec)) return true;
    if (!installBlob(skin, skin_data::zip, skin_data::zipSize) ||
        !installBlob(htmlDd, html_dd_data::zip, html_dd_data::zipSize)) {
        return false;
    }
    // Recorded only after both files are in place. If the second fails, the next call tries again
    // and finds the first already identical.
    done->insert(dir);
    return true;
}

}  // namespace telvo
