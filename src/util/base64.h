#pragma once

// Base64 of RFC 4648 and a URL-safe form of the library's own ('-' for '+', '_' for '/', '~' for
// the padding '=', which is kept). Decoding is lenient: it stops at the first padding or foreign
// character and returns what it decoded so far. Callers that need an exact length (a session
// key) check the result's size themselves.

#include <string>

std::string base64_encode(const unsigned char* bytes, unsigned int length);
std::string base64_decode(const std::string& text);
std::string base64_urlsafe_encode(const unsigned char* bytes, unsigned int length);
std::string base64_urlsafe_decode(const std::string& text);
