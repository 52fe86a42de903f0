/*
 * Looks up the content type for a file extension in a fixed table held behind the public class.
 * The table is built once in the constructor and is const afterwards, so both lookups only read
 * it. The match is exact: "png" is found, "PNG" and ".png" are not.
 */
#include "app/client/impl/magic/mime_types.h"

#include <map>

namespace telvo {

class MimeTypesImpl {
public:
    MimeTypesImpl()
        : table_{{"css", "text/css"},
                 {"eot", "application/vnd.ms-fontobject"},
                 {"gif", "image/gif"},
                 {"html", "text/html"},
                 {"htm", "text/html"},
                 {"jpeg", "image/jpeg"},
                 {"jpg", "image/jpeg"},
                 {"js", "application/javascript"},
                 {"json", "application/json"},
                 {"otf", "application/x-font-otf"},
                 {"png", "image/png"},
                 {"svg", "image/svg+xml"},
                 {"ttf", "application/x-font-ttf"},
                 {"txt", "text/plain"},
                 {"woff", "application/font-woff"},
                 {"xml", "application/xml"}} {}

    bool isSupported(const std::string& extension) const { return table_.count(extension) != 0; }

    bool getMimeType(std::string& mimeType, const std::string& extension) const {
        auto it = table_.find(extension);
        if (it == table_.end()) return false;
        mimeType = it->second;
        return true;
    }

private:
    const std::map<std::string, std::string> table_;
};

MimeTypes::MimeTypes() : impl_(std::make_unique<MimeTypesImpl>()) {}

// Defaulted here and not in the header, because unique_ptr needs the complete MimeTypesImpl to
// delete it, and the header only declares that class.
MimeTypes::~MimeTypes() = default;

bool MimeTypes::isSupported(const std::string& extension) const { return impl_->isSupported(extension); }

bool MimeTypes::getMimeType(std::string& mimeType, const std::string& extension) const {
    return impl_->getMimeType(mimeType, extension);
}

}  // namespace telvo
