/* A small application of the telvo client library: start it with a fresh home directory, receive
 * its log lines through a callback, print its version and the texts of its status codes, and shut
 * it down again; the library writes its log file into the home directory meanwhile. It uses only
 * the public header.
 *
 * With "--portal HOST.DOMAIN:PORT --portal-ca CA.pem" (for example the simulated portal,
 * test/peers/portal/sim_portal.py) it also signs up an account and has a profile signed there;
 * the portal's CA is trusted through the CA bundle of the home directory. */
#define _POSIX_C_SOURCE 200809L
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <sys/stat.h>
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

/* Copies a file; 1 on success. */
static int copyFile(const char* from, const char* to) {
    char buffer[4096];
    size_t n;
    int ok = 1;
    FILE* in = fopen(from, "rb");
    FILE* out = in != NULL ? fopen(to, "wb") : NULL;
    if (out == NULL) {
        if (in != NULL) fclose(in);
        return 0;
    }
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
        if (fwrite(buffer, 1, n, out) != n) ok = 0;
    }
    fclose(in);
    return fclose(out) == 0 && ok;
}

/* Trusts the portal's CA: the library verifies servers against <home>/roots/cacert.pem. */
static int trustPortalCa(const char* home, const char* caFile) {
    char path[4200];
    snprintf(path, sizeof path, "%s/roots", home);
    if (mkdir(path, 0700) != 0) return 0;
    snprintf(path, sizeof path, "%s/roots/cacert.pem", home);
    return copyFile(caFile, path);
}

/* Signs up an account at the portal and has a profile signed for it. The portal host name is
 * given as its first label and the rest ("portal" and "localhost:8443"). */
static int useThePortal(const char* portal) {
    const char* email = "example@example.org";
    char name[256];
    const char* dot = strchr(portal, '.');
    int status;
    if (dot == NULL || (size_t)(dot - portal) >= sizeof name) {
        fprintf(stderr, "--portal wants host.domain[:port]\n");
        return 0;
    }
    memcpy(name, portal, (size_t)(dot - portal));
    name[dot - portal] = '\0';
    if (!check("telvoSetOption", telvoSetOption("urlPortalHostName", name)) ||
        !check("telvoSetOption", telvoSetOption("urlPortalDomain", dot + 1))) {
        return 0;
    }
    status = telvoSignup(email, "example-password");
    printf("sign-up of %s at %s: %d (%s)\n", email, portal, status, telvoStatusStr((telvo_status)status));
    /* The simulated portal accepts the password "portal-pass" for every account. */
    status = telvoCreateProfile(email, "portal-pass");
    printf("portal-signed profile for %s: %d (%s)\n", email, status, telvoStatusStr((telvo_status)status));
    return status == TELVO_OK;
}

int main(int argc, char** argv) {
    const char* tmp = getenv("TMPDIR");
    const char* portal = NULL;
    const char* portalCa = NULL;
    char home[4096];
    char logFile[4200];
    char* version = NULL;
    int ok;
    int code;

    for (code = 1; code + 1 < argc; code += 2) {
        if (strcmp(argv[code], "--portal") == 0) portal = argv[code + 1];
        if (strcmp(argv[code], "--portal-ca") == 0) portalCa = argv[code + 1];
    }
    if ((portal == NULL) != (portalCa == NULL)) {
        fprintf(stderr, "usage: %s [--portal HOST.DOMAIN:PORT --portal-ca CA.pem]\n", argv[0]);
        return 2;
    }

    snprintf(home, sizeof home, "%s/telvo-example-XXXXXX", tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
    if (mkdtemp(home) == NULL) {
        perror("mkdtemp");
        return 1;
    }

    ok = portalCa == NULL || trustPortalCa(home, portalCa);
    if (!ok) fprintf(stderr, "could not install the portal's CA certificate\n");
    ok = ok && check("telvoSetApplicationName", telvoSetApplicationName("telvo-example"));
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
        if (portal != NULL) ok = useThePortal(portal);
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
