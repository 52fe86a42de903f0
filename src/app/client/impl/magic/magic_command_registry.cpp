/*
 * Creates, owns and looks up the command objects, one per path. The first call of instance builds
 * the registry and fills it through populate before anyone gets the pointer; add files each
 * command under the path it reports. cleanup deletes the registry with its commands, and a later
 * instance call builds a new one.
 */
#include "app/client/impl/magic/magic_command_registry.h"

#include <algorithm>

#include "app/client/impl/magic/commands/discover_commands.h"
#include "app/client/impl/magic/commands/feature_enabled_command.h"
#include "app/client/impl/magic/commands/firmware_commands.h"
#include "app/client/impl/magic/commands/help_about_commands.h"
#include "app/client/impl/magic/commands/history_commands.h"
#include "app/client/impl/magic/commands/home_page_commands.h"
#include "app/client/impl/magic/commands/install_commands.h"
#include "app/client/impl/magic/commands/language_commands.h"
#include "app/client/impl/magic/commands/log_commands.h"
#include "app/client/impl/magic/commands/login_commands.h"
#include "app/client/impl/magic/commands/probe_command.h"
#include "app/client/impl/magic/commands/profile_commands.h"
#include "app/client/impl/magic/commands/prompt_submit_report_command.h"
#include "app/client/impl/magic/commands/show_error_command.h"
#include "app/client/impl/magic/commands/show_template_command.h"
#include "app/client/impl/magic/commands/user_settings_commands.h"
#include "app/client/impl/magic/magic_command.h"
#include "base/log.h"

TELVO_LOG_MODULE(DEFAULT);

namespace telvo {

// Guards the instance_ pointer, not the table: the lookups below read commands_ without it.
std::mutex MagicCommandRegistry::mutex_;
MagicCommandRegistry* MagicCommandRegistry::instance_ = nullptr;

// The lock is held while populate runs and is not recursive, so a command's constructor must not
// call instance().
MagicCommandRegistry* MagicCommandRegistry::instance() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (instance_ == nullptr) {
        instance_ = new MagicCommandRegistry();
        instance_->populate();
    }
    return instance_;
}

// Pointers obtained earlier from instance, getCommand or getCommands are dangling after this, so
// no request may still be using them. Calling it with no registry does nothing, as deleting null
// is allowed.
void MagicCommandRegistry::cleanup() {
    std::lock_guard<std::mutex> lock(mutex_);
    delete instance_;
    instance_ = nullptr;
}

MagicCommandRegistry::~MagicCommandRegistry() {
    // The table holds plain pointers and is their only owner, so they are deleted here by hand.
    for (auto& entry : commands_) delete entry.second;
    commands_.clear();
    TLOG_TRACE << "Magic command registry emptied";
}

// The path must match exactly; an unknown one gives null. The registry keeps ownership, so callers
// must not delete the result.
MagicCommand* MagicCommandRegistry::getCommand(const std::string& path) {
    auto it = commands_.find(path);
    return it == commands_.end() ? nullptr : it->second;
}

// Appends to the caller's vector and then sorts all of it, including entries that were there
// before. Sorting by path makes the result independent of the order of the add calls.
void MagicCommandRegistry::getCommands(std::vector<MagicCommand*>& commands) {
    for (auto& entry : commands_) commands.push_back(entry.second);
    std::sort(commands.begin(), commands.end(),
              [](const MagicCommand* a, const MagicCommand* b) { return a->path() < b->path(); });
}

// Takes ownership. A second command with the same path replaces the first, which is deleted. For a
// new path the slot starts as null and the delete has no effect; the comparison keeps a command
// that is added twice from being destroyed while it is still in the table.
MagicCommand* MagicCommandRegistry::add(MagicCommand* command) {
    MagicCommand*& slot = commands_[command->path()];
    if (slot != command) delete slot;
    slot = command;
    return command;
}

// The order matters only if two commands report the same path, because then the later one stays.
void MagicCommandRegistry::populate() {
    // In the order of the full table; pages built elsewhere join here as they arrive.
    add(new PromptCreateProfileCommand());
    add(new PerformCreateProfileCommand());
    add(new ShowImageCommand());
    add(new PromptLoginCommand());
    add(new PerformLoginCommand());
    add(new AboutCommand());
    add(new ProbeCommand());
    add(new LogoutCommand());
    add(new HelpCommand());
    add(new PromptSubmitReportCommand());
    add(new PromptCreateProfileInviteCommand());
    add(new FeatureEnabledCommand());
    add(new ShowErrorCommand());
    add(new PromptCreateProfileExistingUserCommand());
    add(new LogsCommand());
    add(new ShowLogCommand());
    add(new DiscoverCommand());
    add(new SetHomePageCommand());
    add(new ShowHomePageCommand());
    add(new PromptSignupCommand());
    add(new PerformSignupCommand());
    add(new SetLanguageCommand());
    add(new DiscoverWithAclCommand());
    add(new HistoryAddCommand());
    add(new HistoryReadJsonCommand());
    add(new ShowTemplateMagicCommand());
    add(new SetLangJsonCommand());
    add(new ReadUserSettingsJson());
    add(new ReadActiveUserJson());
    add(new ReadHomePageJson());
    add(new InstallSkinJsonCommand());
    add(new LogJsonCommand());
    add(new CheckForUpdateJsonp());
    add(new PerformFirmwareUpdateCommand());
    add(new PollUpdateStatusJsonp());
    add(new ResetPasswordCommand());
    add(new InstallHtmlDdCommand());
    // The size counts distinct paths, so it falls below the number of add calls if one command has
    // replaced another.
    TLOG_TRACE << "Magic command registry populated, cmd count is " << commands_.size();
}

}  // namespace telvo
