#pragma once

// URL fetches and posts of the client facade on a session it has found: run without the facade
// mutex, on the caller's thread, in parallel with any other call.

#include <cstddef>
#include <memory>

namespace telvo {

class SessionInterface;

// 0 with the document (malloc'd), its length and its MIME type (strdup'd); 18 when no page
// could be produced (the outs are then untouched).
int fetchUrlOnSession(const std::shared_ptr<SessionInterface>& session, const char* url, char** document,
                      size_t* length, char** mimeType);
int submitPostDataOnSession(const std::shared_ptr<SessionInterface>& session, const char* url, const char* body,
                            size_t bodyLength, const char* contentType, char** document, size_t* length,
                            char** mimeType);

}  // namespace telvo
