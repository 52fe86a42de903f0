#pragma once

// The default skin "telvo" as built into the library: the zip made from resources/skins/telvo
// when the library is built.

#include <cstddef>
#include <string>

namespace telvo {

const unsigned char* defaultSkinZip();
std::size_t defaultSkinZipSize();

// Writes the built-in bundle to <dir>/skins/telvo/skin.zip unless an identical file is there
// (replaced in one step: a reader never sees a partial archive). False when it cannot be written.
bool installDefaultSkinBundle(const std::string& dir);

}  // namespace telvo
