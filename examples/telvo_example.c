/* A small application of the telvo client library: start it with a fresh home directory, receive
 * its log lines through a callback, print its version and the texts of its status codes, and shut
 * it down again; the library writes its log file into the home directory meanwhile. It uses only
 * the public header. */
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

static int logLines = 0;

/* Called on the library's log thread with one line (no newline) and its length. */
static void onLogLine(const char* line, size_t length) {
    (void)line;
    (void)length;
    ++logLines;
}

/* Size of a file in bytes, -1 when it cannot be read. */
static long fileSize(const char* path) {
    long size = -1;
    FILE* f = fopen(path, "rb");
    if (f != NULL) {
        if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
        fclose(f);
    }
    return size;
}

static int check(const char* what, int status) {
    if (status != TELVO_OK) {
        fprintf(stderr, "%s failed: %d (%s)\n", what, status, telvoStatusStr((telvo_status)status));
    }
    return status == TELVO_OK;
}

int main(void) {
    const char* tmp = getenv("TMPDIR");
    char home[4096];
    char logFile[4200];
    char* version = NULL;
    int ok;
    int code;

    snprintf(home, sizeof home, "%s/telvo-example-XXXXXX", tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
    if (mkdtemp(home) == NULL) {
        perror("mkdtemp");
        return 1;
    }

    ok = check("telvoSetApplicationName", telvoSetApplicationName("telvo-example"));
    ok = ok && check("telvoStartup", telvoStartup(home));
    ok = ok && check("telvoRegisterLogCallback", telvoRegisterLogCallback(onLogLine));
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
    /* Shutdown ends the log thread, so the file and the callback have every line by now. */
    snprintf(logFile, sizeof logFile, "%s/logs/telvo-example-log.txt", home);
    if (ok) {
        long size = fileSize(logFile);
        printf("log file: %s (%ld bytes), %d line(s) through the callback\n", logFile, size, logLines);
        if (size <= 0) {
            fprintf(stderr, "no log file was written\n");
            ok = 0;
        }
    }

    if (removeTree(home) != 0) {
        perror("removing the home directory");
        ok = 0;
    }
    return ok ? 0 : 1;
}
