#!/bin/sh
# Rebuilds roots/cacert.pem, the public CA bundle the HTTPS client trusts, from the Mozilla
# root store as Debian's ca-certificates package ships it: a "##" header, then for every
# authority an empty line, its name, a line of '=' as long as the name, and the PEM block.
set -eu
out="$(cd "$(dirname "$0")" && pwd)/roots/cacert.pem"
src=/usr/share/ca-certificates/mozilla
version="$(dpkg-query -W -f='${Version}' ca-certificates 2>/dev/null || echo unknown)"
{
    echo "##"
    echo "## Bundle of CA Root Certificates"
    echo "##"
    echo "## Taken from the Mozilla root store as packaged by Debian ca-certificates $version."
    echo "## These are the authorities the library trusts for HTTPS to the web portal."
    echo "##"
    for f in "$src"/*.crt; do
        name="$(basename "$f" .crt | tr '_' ' ')"
        echo
        echo "$name"
        printf '%s\n' "$name" | sed 's/./=/g'
        openssl x509 -in "$f" -outform PEM
    done
} >"$out"
