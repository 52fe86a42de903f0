#pragma once

// Driver bundles as zip archives, made by Python's zipfile, for the tests that install them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/shell.h"

namespace htmlddtest {

inline const char* const kQueries =
    "<utelvo_queries>"
    "<query id=\"258\" name=\"status\"><request/><response><parameter name=\"b\" type=\"uint8\"/></response></query>"
    "</utelvo_queries>";

// A zip made by Python's zipfile (Debian's interpreter, not whatever "python3" the PATH names
// first): `members` are statements on the open archive z.
inline void makeZip(const std::string& path, const std::string& members) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string script = "import zipfile\nz = zipfile.ZipFile('" + path + "', 'w')\n" + members + "\nz.close()\n";
    std::ofstream(path + ".py", std::ios::binary) << script;
    ASSERT_EQ(testsupport::run("/usr/bin/python3 " + path + ".py"), 0);
    std::filesystem::remove(path + ".py");
}

inline std::string driverMembers(const std::string& version, const std::string& manifest = "") {
    std::string members = "z.writestr('telvo/utelvo_queries.xml', '''" + std::string(kQueries) + "''')\n" +
                          "z.writestr('telvo/status.tpt', 'version " + version + "')\n" +
                          "z.writestr('static/style.css', 'body{}')\n";
    if (!manifest.empty()) members += "z.writestr('manifest.json', '''" + manifest + "''')\n";
    return members;
}

}  // namespace htmlddtest
