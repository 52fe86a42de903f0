#include "util/programversion.h"

#include <ostream>

#include "util/tsi.h"

namespace telvo {

std::string ProgramVersion::objectAsString() const {
    switch (type_) {
        case CLIENT_PEER:
            return "CP";
        case SERVER_PEER:
            return "SP";
        case CONTROLLER:
            return "CO";
        case GATEWAY:
            return "GW";
        case MICRO_DEVICE:
            return "UD";
        default:
            // Made apart from the caller's stream so that its flags do not change the text.
            return std::to_string(static_cast<int32_t>(type_));
    }
}

std::ostream& operator<<(std::ostream& os, const ProgramVersion& v) {
    return os << v.objectAsString() << '-' << v.version();
}

std::ostream& operator<<(std::ostream& os, const TSI& tsi) {
    return os << '(' << tsi.cp << '.' << tsi.sp << '.' << tsi.co << ')';
}

}  // namespace telvo
