#pragma once

// The default skin "telvo" and the default HTML device driver as built into the library: the
// zips made from resources/skins/telvo and resources/html_dd/default when the library is built.

#include <cstddef>
#include <string>

namespace telvo {

const unsigned char* defaultSkinZip();
std::size_t defaultSkinZipSize();
const unsigned char* defaultHtmlDdZip();
std::size_t defaultHtmlDdZipSize();

// Writes the built-in bundles to <dir>/skins/telvo/skin.zip and
// <dir>/skins/telvo/default_html_dd.zip unless identical files are there (each replaced in one
// step: a reader never sees a partial archive). False when one cannot be written.
bool installDefaultSkinBundle(const std::string& dir);

}  // namespace telvo
