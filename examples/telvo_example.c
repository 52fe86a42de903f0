/* A small application of the telvo client library: start it with a fresh home directory, receive
 * its log lines through a callback, print its version and the texts of its status codes, and shut
 * it down again; the library writes its log file into the home directory meanwhile. It uses only
 * the public header.
 *
 * With "--portal HOST.DOMAIN:PORT --portal-ca CA.pem" (for example the simulated portal,
 * test/peers/portal/sim_portal.py) it also signs up an account and has a profile signed there;
 * the portal's CA is trusted through the CA bundle of the home directory.
 *
 * With "--devices DIR" (what scripts/run-example prepares: the simulated basestation and devices
 * on loopback) it opens a session with the profile in DIR, gives the session the devices' query
 * definitions and calls one query on a device over the local path and one on a device over the
 * remote path, fetches a page of the remote device (rendered from the HTML device driver the
 * device serves) and echoes a few bytes through a stream to it, printing each answer. DIR holds
 * the profile's certificate and key (user.crt, user.key, under the password in "password"), the
 * CA of the devices (ca.crt), the library's configuration (telvo_config.ini: where the
 * basestation and the local device listen), the query definitions (queries.xml), the local
 * device's pre-shared key ("psk": 16 bytes of key id and 16 of key) and the two device names
 * ("local", "remote"). */
#define _POSIX_C_SOURCE 200809L
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <ftw.h>
#include <sys/stat.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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

/* The whole of a small file as a string (without a final line feed); NULL when it cannot be read. */
static char* readText(const char* dir, const char* name) {
    char path[4200];
    char* text;
    long size;
    FILE* f;
    snprintf(path, sizeof path, "%s/%s", dir, name);
    size = fileSize(path);
    if (size < 0 || size > 1000000) return NULL;
    f = fopen(path, "rb");
    if (f == NULL) return NULL;
    text = malloc((size_t)size + 1);
    if (text != NULL && fread(text, 1, (size_t)size, f) != (size_t)size) {
        free(text);
        text = NULL;
    }
    fclose(f);
    if (text == NULL) return NULL;
    while (size > 0 && text[size - 1] == '\n') --size;
    text[size] = '\0';
    return text;
}

/* Copies DIR/name to home/sub/target; 1 on success. */
static int install(const char* dir, const char* name, const char* home, const char* sub, const char* target) {
    char from[4200];
    char to[4200];
    snprintf(to, sizeof to, "%s/%s", home, sub);
    if (mkdir(to, 0700) != 0 && errno != EEXIST) return 0;
    snprintf(from, sizeof from, "%s/%s", dir, name);
    snprintf(to, sizeof to, "%s/%s/%s", home, sub, target);
    return copyFile(from, to);
}

/* The profile, the trusted CA and the configuration, into the home directory before start-up. */
static int prepareDevicesHome(const char* home, const char* dir) {
    return install(dir, "user.crt", home, "users", "example.crt") && install(dir, "user.key", home, "users", "example.key") &&
           install(dir, "ca.crt", home, "roots", "devices-ca.crt") &&
           install(dir, "telvo_config.ini", home, "configuration", "telvo_config.ini");
}

/* Milliseconds since `start`. */
static double msSince(const struct timespec* start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) * 1e3 + (double)(now.tv_nsec - start->tv_nsec) / 1e6;
}

/* One query on one device; prints the answer (or the error document). */
static int invokeOn(telvo_opaque_handle* session, const char* path, const char* device, const char* query) {
    char url[512];
    char* json = NULL;
    int status;
    struct timespec start;
    snprintf(url, sizeof url, "telvo://%s/%s", device, query);
    clock_gettime(CLOCK_MONOTONIC, &start);
    status = telvoRpcInvoke(session, url, &json);
    printf("%s over the %s path: %d (%s) in %.0f ms\n%s\n", url, path, status, telvoStatusStr((telvo_status)status),
           msSince(&start), json != NULL ? json : "");
    telvoFree(json);
    return status == TELVO_OK;
}

/* One page of a device: the query's answer rendered by the device's HTML driver. */
static int fetchPage(telvo_opaque_handle* session, const char* device, const char* page) {
    char url[512];
    char* document = NULL;
    char* mimeType = NULL;
    size_t length = 0;
    int status;
    struct timespec start;
    snprintf(url, sizeof url, "telvo://%s/%s", device, page);
    clock_gettime(CLOCK_MONOTONIC, &start);
    status = telvoFetchUrl(session, url, &document, &length, &mimeType);
    printf("%s as a page: %d (%s) in %.0f ms, %s\n%.*s\n", url, status, telvoStatusStr((telvo_status)status),
           msSince(&start), mimeType != NULL ? mimeType : "no document", (int)length,
           document != NULL ? document : "");
    telvoFree(document);
    telvoFree(mimeType);
    return status == TELVO_OK && length > 0;
}

/* Writes a line through a stream to the device, which echoes it, and reads it back. */
static int echoThroughAStream(telvo_opaque_handle* session, const char* device) {
    static const char line[] = "hello through a stream";
    const size_t size = sizeof line - 1;
    char echo[sizeof line] = {0};
    size_t got = 0;
    telvo_opaque_stream* stream = NULL;
    int32_t timeoutMs = 10000;
    int status;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    status = telvoStreamOpen(&stream, session, device);
    if (status == TELVO_OK) {
        status = telvoStreamSetOption(stream, TELVO_STREAM_OPTION_RECV_TIMEOUT, &timeoutMs, sizeof timeoutMs);
    }
    if (status == TELVO_OK) status = telvoStreamWrite(stream, line, size);
    /* A read returns what has arrived so far, or nothing once the receive time-out has passed:
     * read until the whole line is back or nothing more comes. */
    while (status == TELVO_OK && got < size) {
        size_t n = 0;
        status = telvoStreamReadIntoBuf(stream, echo + got, size - got, &n);
        if (status == TELVO_OK && n == 0) break;
        got += n;
    }
    printf("a stream to %s: %d (%s) in %.0f ms\nsent \"%s\", read back \"%.*s\"\n", device, status,
           telvoStatusStr((telvo_status)status), msSince(&start), line, (int)got, echo);
    if (stream != NULL && !check("telvoStreamClose", telvoStreamClose(stream))) status = TELVO_FAILED;
    return status == TELVO_OK && got == size && memcmp(echo, line, size) == 0;
}

/* A session with the profile of DIR, the query definitions, a call over each path, a device page
 * and a stream. */
static int callTheDevices(const char* dir) {
    char* password = readText(dir, "password");
    char* queries = readText(dir, "queries.xml");
    char* psk = readText(dir, "psk");
    char* local = readText(dir, "local");
    char* remote = readText(dir, "remote");
    telvo_opaque_handle* session = NULL;
    int ok = password != NULL && queries != NULL && psk != NULL && strlen(psk) == 32 && local != NULL && remote != NULL;
    if (!ok) fprintf(stderr, "%s does not hold what --devices needs\n", dir);
    ok = ok && check("telvoOpenSession", telvoOpenSession(&session, "example@example.org", password));
    if (ok) printf("session open for example@example.org\n");
    ok = ok && check("telvoRpcSetDefaultInterface", telvoRpcSetDefaultInterface(session, queries, NULL));
    /* The local device knows this key: the local connect is keyed, never in the clear. */
    ok = ok && check("telvoSetLocalConnectionPsk", telvoSetLocalConnectionPsk(session, local, psk, psk + 16));
    ok = ok && invokeOn(session, "local", local, "status.json?a=5");
    ok = ok && invokeOn(session, "remote", remote, "status.json?a=5");
    ok = ok && invokeOn(session, "remote", remote, "version");
    ok = ok && fetchPage(session, remote, "version");
    ok = ok && echoThroughAStream(session, remote);
    if (session != NULL) ok = check("telvoCloseSession", telvoCloseSession(session)) && ok;
    free(password);
    free(queries);
    free(psk);
    free(local);
    free(remote);
    return ok;
}

int main(int argc, char** argv) {
    const char* tmp = getenv("TMPDIR");
    const char* portal = NULL;
    const char* portalCa = NULL;
    const char* devices = NULL;
    char home[4096];
    char logFile[4200];
    char* version = NULL;
    int ok;
    int code;

    for (code = 1; code + 1 < argc; code += 2) {
        if (strcmp(argv[code], "--portal") == 0) portal = argv[code + 1];
        if (strcmp(argv[code], "--portal-ca") == 0) portalCa = argv[code + 1];
        if (strcmp(argv[code], "--devices") == 0) devices = argv[code + 1];
    }
    if ((portal == NULL) != (portalCa == NULL)) {
        fprintf(stderr, "usage: %s [--portal HOST.DOMAIN:PORT --portal-ca CA.pem] [--devices DIR]\n", argv[0]);
        return 2;
    }

    snprintf(home, sizeof home, "%s/telvo-example-XXXXXX", tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
    if (mkdtemp(home) == NULL) {
        perror("mkdtemp");
        return 1;
    }

    ok = portalCa == NULL || trustPortalCa(home, portalCa);
    if (!ok) fprintf(stderr, "could not install the portal's CA certificate\n");
    if (ok && devices != NULL && !prepareDevicesHome(home, devices)) {
        fprintf(stderr, "could not install the profile and configuration of %s\n", devices);
        ok = 0;
    }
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
        if (ok && devices != NULL) ok = callTheDevices(devices);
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
