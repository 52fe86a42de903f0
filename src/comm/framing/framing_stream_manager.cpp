/*
 * Keeps one process-wide maker behind a mutex and builds managers with it; create copies the maker
 * out and runs it after unlocking, so a maker may itself call setMaker or create without deadlock.
 */
#include "comm/framing/framing_stream_manager.h"

#include <mutex>

namespace telvo {

namespace {
std::mutex& makerMutex() {
    static std::mutex m;
    return m;
}
FramingStreamManagerCFactory::maker_t& installedMaker() {
    static FramingStreamManagerCFactory::maker_t maker;
    return maker;
}
}  // namespace

std::shared_ptr<FramingStreamManagerC> FramingStreamManagerCFactory::create(const std::string& name, bool flag) {
    maker_t maker;
    {
        std::lock_guard<std::mutex> lock(makerMutex());
        maker = installedMaker();
    }
    return maker ? maker(name, flag) : std::shared_ptr<FramingStreamManagerC>();
}

void FramingStreamManagerCFactory::setMaker(maker_t maker) {
    std::lock_guard<std::mutex> lock(makerMutex());
    installedMaker() = std::move(maker);
}

}  // namespace telvo
