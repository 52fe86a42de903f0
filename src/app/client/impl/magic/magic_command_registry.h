#pragma once

// The built-in pages by URL path (byte-wise, case-sensitive). Filled once on first use, read
// without a lock afterwards. Commands of pages that are not part of this build are simply not
// registered; the dispatcher then answers as for any unknown path.

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace telvo {

class MagicCommand;

class MagicCommandRegistry {
public:
    static MagicCommandRegistry* instance();
    // Deletes the registry; the next instance() builds a new one. Not while requests run.
    static void cleanup();

    virtual MagicCommand* getCommand(const std::string& path);
    virtual ~MagicCommandRegistry();
    // Appends every command, then sorts by path.
    void getCommands(std::vector<MagicCommand*>& commands);
    // Takes ownership; replaces a command of the same path.
    MagicCommand* add(MagicCommand* command);
    void populate();

private:
    MagicCommandRegistry() = default;
    std::map<std::string, MagicCommand*> commands_;
    static std::mutex mutex_;
    static MagicCommandRegistry* instance_;
};

}  // namespace telvo
