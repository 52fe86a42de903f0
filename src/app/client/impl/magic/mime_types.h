#pragma once

// The file types the page engine answers with, by file extension (lower case, without the dot).
// A file whose extension is not listed is never sent.

#include <memory>
#include <string>

#include "base/singleton.h"

namespace telvo {

class MimeTypesImpl;

class MimeTypes : public Singleton<MimeTypes> {
public:
    MimeTypes();
    ~MimeTypes() override;

    bool isSupported(const std::string& extension) const;
    // Leaves `mimeType` alone when the extension is unknown.
    bool getMimeType(std::string& mimeType, const std::string& extension) const;

private:
    std::unique_ptr<MimeTypesImpl> impl_;
};

}  // namespace telvo
