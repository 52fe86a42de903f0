#pragma once

// Results that cross the C interface as memory the caller frees with telvoFree: the JSON error
// document, arrays of strings, and the smaller translations the facade shares.

#include <map>
#include <string>
#include <vector>

namespace telvo {

// {"error":{"body","detail","event","header"}} as the JSON library's styled text, members in
// name order, indented by tabs, no final line end.
std::string jsonErrorDocument(int eventCode, const std::string& header, const std::string& body,
                              const std::string& detail);
// The same, copied into a block of the C allocator; null when no memory.
char* jsonErrorDocumentCopy(int eventCode, const std::string& header, const std::string& body,
                            const std::string& detail);

// One block of pointers, a strdup copy per string, then a null pointer; `count` the number of
// strings. False (nothing written) when memory runs out.
bool toStringArray(const std::vector<std::string>& strings, char*** out, int* count);

// The status of a certificate-store result.
int mapFileCacheErrorToTelvoStatus(int result);

// The pairs of a JSON object whose members are strings, numbers, booleans or null, each value as
// text. False, with `pairs` untouched, for anything else (not JSON, not an object, a member that
// is an array or an object).
bool parseAuthPairs(const std::string& json, std::map<std::string, std::string>& pairs);

// The kind of a cached device connection as the connection type of the C interface.
int toTelvoConnectionType(int connectionKind);

// Appends the entry names of <directory>/skins; false (names read so far kept) when the folder
// cannot be listed.
bool findSkins(const std::string& directory, std::vector<std::string>& names);
// Whether two paths name one existing directory.
bool sameDirectory(const std::string& a, const std::string& b);

}  // namespace telvo
