#pragma once
// What a fetch through the C interface answered, with the library's buffers released.

#include <cstddef>
#include <string>

#include "telvo_client_api.h"

namespace telvo::test {

struct Fetched {
    int status = -1;
    std::string body;
    std::string mime;
};

inline Fetched take(int status, char* document, size_t length, char* mime) {
    Fetched f;
    f.status = status;
    if (document != nullptr) f.body.assign(document, length);
    if (mime != nullptr) f.mime = mime;
    telvoFree(document);
    telvoFree(mime);
    return f;
}

}  // namespace telvo::test
