#pragma once

// The three NAT classifications of a STUN analysis. They travel as single bytes in statistics
// items, so a received value may be outside the named range; printing such a value gives its
// number instead of a name.

#include <ostream>

namespace telvo {
namespace stun {

enum class StunMappingType : int {
    BLOCKED = 1,
    NO_NAT = 2,
    NAT = 3,
    INDEPENDENT = 4,
    ADDRESS_DEPENDENT = 5,
    PORT_DEPENDENT = 6,
};

enum class StunFilteringType : int {
    PENDING = 1,
    INDEPENDENT = 2,
    ADDRESS_DEPENDENT = 3,
    PORT_DEPENDENT = 4,
};

enum class Nat64Type : int {
    NOT_PRESENT = 1,
    UNPREDICTABLE = 2,
    PREDICTABLE = 3,
};

inline std::ostream& operator<<(std::ostream& os, StunMappingType t) {
    switch (t) {
    case StunMappingType::BLOCKED: return os << "BLOCKED";
    case StunMappingType::NO_NAT: return os << "NO_NAT";
    case StunMappingType::NAT: return os << "NAT";
    case StunMappingType::INDEPENDENT: return os << "INDEPENDENT";
    case StunMappingType::ADDRESS_DEPENDENT: return os << "ADDRESS_DEPENDENT";
    case StunMappingType::PORT_DEPENDENT: return os << "PORT_DEPENDENT";
    }
    return os << static_cast<int>(t);
}

inline std::ostream& operator<<(std::ostream& os, StunFilteringType t) {
    switch (t) {
    case StunFilteringType::PENDING: return os << "PENDING";
    case StunFilteringType::INDEPENDENT: return os << "INDEPENDENT";
    case StunFilteringType::ADDRESS_DEPENDENT: return os << "ADDRESS_DEPENDENT";
    case StunFilteringType::PORT_DEPENDENT: return os << "PORT_DEPENDENT";
    }
    return os << static_cast<int>(t);
}

inline std::ostream& operator<<(std::ostream& os, Nat64Type t) {
    switch (t) {
    case Nat64Type::NOT_PRESENT: return os << "NOT_PRESENT";
    case Nat64Type::UNPREDICTABLE: return os << "UNPREDICTABLE";
    case Nat64Type::PREDICTABLE: return os << "PREDICTABLE";
    }
    return os << static_cast<int>(t);
}

}  // namespace stun
}  // namespace telvo
