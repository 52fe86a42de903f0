#!/bin/sh
# Makes the built-in root certificates and guest profiles with the openssl tool.
# The roots' private keys live only in a temporary directory and are thrown away: nothing
# can ever be signed by these roots again, and no root key is ever stored or shipped.
# The guest keys are public by design: they only prove the guest identity, which grants
# nothing beyond what any anonymous user may do.
set -eu
out="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out/roots" "$out/users"

# The two roots carry distinct subjects: the guest certificates are version 1 (no key
# identifiers), so a verifier can tell their issuers apart by name only.
cat >"$tmp/root.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
C = CH
O = Telvo
[dn2016]
C = CH
O = Telvo Root 2016
[root_v3]
basicConstraints = CA:TRUE
subjectKeyIdentifier = hash
[root2016_v3]
basicConstraints = critical, CA:TRUE
subjectKeyIdentifier = hash
CNF

openssl genrsa -out "$tmp/ca.key" 2048 2>/dev/null
openssl req -new -x509 -config "$tmp/root.cnf" -extensions root_v3 -key "$tmp/ca.key" \
    -sha256 -days 7300 -set_serial 1 -out "$out/roots/ca.crt"
openssl genrsa -out "$tmp/ca-2016.key" 4096 2>/dev/null
sed 's/^distinguished_name = dn$/distinguished_name = dn2016/' "$tmp/root.cnf" >"$tmp/root2016.cnf"
openssl req -new -x509 -config "$tmp/root2016.cnf" -extensions root2016_v3 -key "$tmp/ca-2016.key" \
    -sha256 -days 7300 -set_serial 1 -out "$out/roots/ca-2016.crt"

# Guest profiles: version 1 certificates (no extensions) whose subject is an e-mail address only.
guest() { # name email serial root
    (umask 077 && openssl genrsa -traditional -out "$out/users/$1.key" 1024 2>/dev/null)
    openssl req -new -key "$out/users/$1.key" -subj "/emailAddress=$2" -out "$tmp/$1.csr"
    openssl x509 -req -in "$tmp/$1.csr" -CA "$out/roots/$4.crt" -CAkey "$tmp/$4.key" \
        -set_serial "$3" -sha256 -days 3650 -out "$out/users/$1.crt" 2>/dev/null
}
guest guest guest 195 ca
guest guest-2016 guest2 2 ca-2016
