#include "util/nicewait.h"

#include <algorithm>
#include <ostream>

#include <thread>

#include <boost/thread/thread.hpp>

namespace telvo {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

int64_t pauseFor(uint32_t counter) {
    if (counter < 2) return 0;
    if (counter < 4) return 2;
    if (counter < 6) return 4;
    return 8;
}

int64_t wholeMilliseconds(NiceWait::Clock::time_point t) {
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

NiceWait::NiceWait(uint32_t ms) : counter_(0), start_(Clock::now()), deadline_(start_ + milliseconds(ms)) {}

void NiceWait::extend(uint32_t ms) {
    deadline_ = Clock::now() + milliseconds(ms);
}

int64_t NiceWait::timePassed() const {
    return duration_cast<milliseconds>(Clock::now() - start_).count();
}

bool NiceWait::timeOut() const {
    const Clock::time_point now = Clock::now();
    if (now >= deadline_) {
        boost::this_thread::yield();
        return true;
    }
    const int64_t scheduled = pauseFor(counter_);
    ++counter_;
    if (scheduled == 0) {
        boost::this_thread::yield();
        return false;
    }
    // Never past the deadline; a remainder below a millisecond is slept too rather than spun
    // through with yields.
    const Clock::duration pause = std::min<Clock::duration>(milliseconds(scheduled), deadline_ - now);
    // At most 8 ms, so checking for an interruption on both sides of the sleep answers one
    // promptly without pulling in Boost.Chrono.
    boost::this_thread::interruption_point();
    std::this_thread::sleep_for(pause);
    boost::this_thread::interruption_point();
    return false;
}

std::ostream& operator<<(std::ostream& os, const NiceWait& wait) {
    return os << "(" << wait.counter() << "," << wholeMilliseconds(wait.start()) << "-"
              << wholeMilliseconds(wait.deadline()) << ")";
}

}  // namespace telvo
