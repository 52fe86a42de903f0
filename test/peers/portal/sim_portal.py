#!/usr/bin/env python3
"""A simulated account portal for tests and the example: HTTPS on loopback only.

The test CA and the server certificate are made with the openssl command line in the state
folder (--dir) when missing; clients trust ca.crt. After binding, the server prints
"PORT <n>" on standard output.

Paths, with the answers a client expects (form posts, line-oriented bodies):
  /service/signup    "0\\n<message>" or "2\\nInvalid e-mail address" for an address without '@'
  /reset/            200, "0"
  /service/register  the portal password checked, the CSR signed with the test CA:
                     "0\\nOK\\n<PEM certificate>", or "5\\nWrong e-mail address or password"
  /service/device    as register, with a generated host name:
                     "0\\nOK\\n<host name>\\n-\\n<PEM certificate with CN=host name>"

Every request is appended to requests.log (one JSON object per line: method, path, body).
script.json, read at each request, overrides the answer per path (key "*" for every path):
  status, body, content_type   the answer as given
  redirect                     a Location header (status defaults to 307)
  size                         that many filler bytes as the body
  chunked                      send the body without Content-Length
  stall                        after the headers and the first bytes, wait this many seconds
  hostname                     the host name the device path assigns (signing still happens)
  subject                      the subject the register path signs the request for (as given
                               to openssl, e.g. "/emailAddress=eve@example.org")
"""

import argparse
import json
import os
import random
import ssl
import string
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(state):
    key, crt = os.path.join(state, "ca.key"), os.path.join(state, "ca.crt")
    if not os.path.exists(crt):
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
            "-days", "2", "-subj", "/CN=Telvo Test Portal CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, crt


def make_server_cert(state, host):
    ca_key, ca_crt = make_ca(state)
    key = os.path.join(state, "server-%s.key" % host)
    crt = os.path.join(state, "server-%s.crt" % host)
    if not os.path.exists(crt):
        csr = os.path.join(state, "server-%s.csr" % host)
        ext = os.path.join(state, "server-%s.ext" % host)
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + host)
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n" % host)
        run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
            "-set_serial", str(random.randint(1, 2 ** 62)), "-days", "2", "-extfile", ext, "-out", crt)
    return key, crt


def sign_csr(state, csr_pem, subject=None):
    ca_key, ca_crt = make_ca(state)
    with tempfile.TemporaryDirectory(dir=state) as tmp:
        csr = os.path.join(tmp, "req.csr")
        out = os.path.join(tmp, "cert.pem")
        with open(csr, "w") as f:
            f.write(csr_pem)
        args = ["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
                "-set_serial", str(random.randint(1, 2 ** 62)), "-days", "30", "-out", out]
        if subject:
            args += ["-subj", subject]
        try:
            run(*args)
        except subprocess.CalledProcessError:
            return None
        with open(out) as f:
            return f.read()


class Portal(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: the tests read requests.log
        pass

    def do_GET(self):
        self.handle_request(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.handle_request(self.rfile.read(length) if length else b"")

    def handle_request(self, raw):
        state = self.server.state
        path = self.path.split("?", 1)[0]
        body = raw.decode("utf-8", "replace")
        with LOCK:
            with open(os.path.join(state, "requests.log"), "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path, "body": body}) + "\n")
        script = {}
        try:
            with open(os.path.join(state, "script.json")) as f:
                script = json.load(f)
        except (OSError, ValueError):
            pass
        action = script.get(path, script.get("*", {}))
        form = {k: v[-1] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}
        status, answer = 200, None
        if "redirect" in action:
            status, answer = action.get("status", 307), ""
        elif "size" in action:
            answer = "x" * int(action["size"])
        elif "body" in action:
            answer = action["body"]
        else:
            answer = self.default_answer(path, form, action)
            if answer is None:
                status, answer = 404, "not found"
        status = action.get("status", status)
        self.reply(status, answer.encode("utf-8"), action)

    def default_answer(self, path, form, action):
        state, password = self.server.state, self.server.password
        if path == "/service/signup":
            if "@" not in form.get("email", ""):
                return "2\nInvalid e-mail address\n"
            return "0\nAccount created, check your mail\n"
        if path == "/reset/":
            return "0\n"
        if path == "/service/register":
            if form.get("password") != password:
                return "5\nWrong e-mail address or password\n"
            cert = sign_csr(state, form.get("csr", ""), action.get("subject"))
            return "0\nOK\n" + cert if cert else "1\nCould not sign the request\n"
        if path == "/service/device":
            if form.get("operation") != "create_notoken" or form.get("password") != password:
                return "5\nWrong e-mail address or password\n"
            host = action.get("hostname") or "dev" + "".join(random.choice(string.ascii_lowercase + string.digits)
                                                             for _ in range(10))
            cert = sign_csr(state, form.get("csr", ""), "/CN=" + (host if "/" not in host else "invalid"))
            return "0\nOK\n%s\n-\n%s" % (host, cert) if cert else "1\nCould not sign the request\n"
        return None

    def reply(self, status, payload, action):
        self.send_response(status)
        self.send_header("Content-Type", action.get("content_type", "text/plain"))
        if "redirect" in action:
            self.send_header("Location", action["redirect"])
        chunked = bool(action.get("chunked"))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        try:
            if "stall" in action:
                self.write_body(payload[:16], chunked, end=False)
                self.wfile.flush()
                time.sleep(float(action["stall"]))
                payload = payload[16:]
            self.write_body(payload, chunked, end=True)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def write_body(self, payload, chunked, end):
        if not chunked:
            self.wfile.write(payload)
            return
        for i in range(0, len(payload), 65536):
            piece = payload[i:i + 65536]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        if end:
            self.wfile.write(b"0\r\n\r\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", default="portal.localhost", help="name in the server certificate")
    parser.add_argument("--password", default="portal-pass", help="the portal password of every account")
    parser.add_argument("--plain", action="store_true", help="plain HTTP (a target for refused redirects)")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Portal)
    server.daemon_threads = True
    server.state = args.dir
    server.password = args.password
    if not args.plain:
        key, crt = make_server_cert(args.dir, args.host)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(crt, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
