/*
 * Reads and checks the single @using parameter, then drops it.
 */
#include "tpt/parse_impl.h"

namespace TPT {

void Parser_Impl::parse_using() {
    std::string name;
    fileparam("Error: @using takes exactly 1 parameter", "Error: @using excpects string", name);
}

}  // namespace TPT
