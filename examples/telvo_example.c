/* A small application of the telvo client library: start it with a fresh home directory, print
 * its version and the texts of its status codes, and shut it down again. It uses only the
 * public header. */
#define _POSIX_C_SOURCE 200809L
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "telvo_client_api.h"

static int removeEntry(const char* path, const struct stat* info, int kind, struct FTW* walk) {
    (void)info;
    (void)kind;
    (void)walk;
    return remove(path);
}

/* Removes the directory and everything in it. */
static int removeTree(const char* dir) { return nftw(dir, removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

static int check(const char* what, int status) {
    if (status != TELVO_OK) {
        fprintf(stderr, "%s failed: %d (%s)\n", what, status, telvoStatusStr((telvo_status)status));
    }
    return status == TELVO_OK;
}

int main(void) {
    const char* tmp = getenv("TMPDIR");
    char home[4096];
    char* version = NULL;
    int ok;
    int code;

    snprintf(home, sizeof home, "%s/telvo-example-XXXXXX", tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
    if (mkdtemp(home) == NULL) {
        perror("mkdtemp");
        return 1;
    }

    ok = check("telvoStartup", telvoStartup(home));
    if (ok) {
        ok = check("telvoVersionString", telvoVersionString(&version));
    }
    if (ok) {
        printf("telvo client library %s\n", version);
        telvoFree(version);
        printf("home directory: %s\n", home);
        printf("status codes:\n");
        for (code = 0; code <= 26; ++code) {
            printf("  %2d %s\n", code, telvoStatusStr((telvo_status)code));
        }
    }
    ok = check("telvoShutdown", telvoShutdown()) && ok;

    if (removeTree(home) != 0) {
        perror("removing the home directory");
        ok = 0;
    }
    return ok ? 0 : 1;
}
