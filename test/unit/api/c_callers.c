/* Compiled as strict C99: the public header is C, and a C program reaches the one function that
 * has C++ linkage. */
#include "telvo_client_api.h"

int c_lookup_existing_profile(char** profileId) { return telvoLookupExistingProfile(profileId); }

const char* c_status_str(int code) { return telvoStatusStr((telvo_status)code); }
