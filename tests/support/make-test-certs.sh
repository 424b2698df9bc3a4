#!/usr/bin/env bash
# Makes throw-away TLS material for loopback tests and the demo, in DIR (created when missing):
#   ca.pem           the CA that clients are told to trust
#   leaf.pem         127.0.0.1 and localhost, signed by ca.pem, valid for two days
#   expired.pem      127.0.0.1 and localhost, signed by ca.pem, expired since 2020
#   other-host.pem   wrong-host.invalid only, signed by ca.pem
#   other-ca.pem     127.0.0.1 and localhost, signed by another CA (other-ca-root.pem)
# each beside its private key (leaf.key, expired.key, ...). Elliptic-curve keys keep it fast.
# Nothing here is ever committed: every run makes new keys, and the CAs' own keys are deleted once
# the leaves are signed, so that nothing left behind can sign anything more.
# Usage: make-test-certs.sh DIR
set -euo pipefail

dir=${1:?usage: make-test-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"

# Quiet on success; on failure openssl's own message reaches stderr.
ossl() {
    local out
    if ! out=$(openssl "$@" 2>&1); then
        printf 'make-test-certs.sh: openssl %s failed:\n%s\n' "$1" "$out" >&2
        exit 1
    fi
}

key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc)
loopback=subjectAltName=IP:127.0.0.1,DNS:localhost
leaf_ext=(-addext basicConstraints=critical,CA:FALSE -addext keyUsage=critical,digitalSignature
          -addext extendedKeyUsage=serverAuth)
ca_ext=(-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign)

ossl req -x509 "${key[@]}" -keyout ca.key -out ca.pem -subj "/CN=Qo Test CA" -days 2 "${ca_ext[@]}"
ossl req -x509 "${key[@]}" -keyout other-ca-root.key -out other-ca-root.pem \
    -subj "/CN=Qo Other Test CA" -days 2 "${ca_ext[@]}"

# req -x509 with -CA signs the new key in one step.
ossl req -x509 -CA ca.pem -CAkey ca.key "${key[@]}" -keyout leaf.key -out leaf.pem \
    -subj "/CN=127.0.0.1" -days 2 -addext "$loopback" "${leaf_ext[@]}"
ossl req -x509 -CA ca.pem -CAkey ca.key "${key[@]}" -keyout other-host.key -out other-host.pem \
    -subj "/CN=wrong-host.invalid" -days 2 -addext subjectAltName=DNS:wrong-host.invalid \
    "${leaf_ext[@]}"
ossl req -x509 -CA other-ca-root.pem -CAkey other-ca-root.key "${key[@]}" -keyout other-ca.key \
    -out other-ca.pem -subj "/CN=127.0.0.1" -days 2 -addext "$loopback" "${leaf_ext[@]}"

# Neither req nor x509 can set a start date on this openssl (3.0); `ca` can, from a request and a
# minimal CA database of its own.
ossl req -new "${key[@]}" -keyout expired.key -out expired.csr -subj "/CN=127.0.0.1" \
    -addext "$loopback" "${leaf_ext[@]}"
mkdir -p ca-db
: >ca-db/index.txt
cat >ca-db/ca.cnf <<'EOF'
[ca]
default_ca = test_ca
[test_ca]
database = ca-db/index.txt
new_certs_dir = ca-db
certificate = ca.pem
private_key = ca.key
rand_serial = yes
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
EOF
ossl ca -batch -notext -config ca-db/ca.cnf -in expired.csr -out expired.pem \
    -startdate 20200101000000Z -enddate 20200102000000Z
rm -rf ca-db expired.csr ca.key other-ca-root.key
