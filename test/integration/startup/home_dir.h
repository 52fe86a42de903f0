/*
 * Gives a test a fresh directory of its own and points HOME at it for as long as the object lives.
 * HOME belongs to the whole process, so the object must exist before the code that looks it up
 * runs.
 */
#pragma once

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <string>

namespace telvo_test {

// A temporary directory that is also HOME for the time of the test.
class TempHome {
public:
    TempHome() : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("telvo-it-%%%%%%%%")) {
        boost::filesystem::create_directories(path_);
        const char* old = std::getenv("HOME");
        oldHome_ = old ? old : "";
        setenv("HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        setenv("HOME", oldHome_.c_str(), 1);
        // With an error code, remove_all reports failure instead of throwing out of the
        // destructor.
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    const boost::filesystem::path& path() const { return path_; }
    std::string dir(const std::string& sub) const {
        // An existing directory is no error, so the same name may be asked for twice.
        boost::filesystem::create_directories(path_ / sub);
        return (path_ / sub).string();
    }
    // A file that can't be opened reads as an empty string.
    static std::string read(const boost::filesystem::path& p) {
        std::ifstream in(p.string(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    boost::filesystem::path path_;
    std::string oldHome_;
};

}  // namespace telvo_test
