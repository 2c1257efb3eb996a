#!/usr/bin/env bash
# Makes the test PKI of the TLS and WebSocket tests in folder $1 with openssl:
#   ca.pem/ca.key         the trusted CA
#   good.pem/good.key     localhost + 127.0.0.1, issued by the CA
#   other.pem/other.key   only other.example, issued by the CA
#   expired.pem/.key      localhost + 127.0.0.1, issued by the CA, already expired
#   self.pem/self.key     localhost + 127.0.0.1, self-signed (untrusted)
#   client.pem/.key       a client certificate issued by the CA
#   rogue.pem/.key        a client certificate issued by an unknown CA
# EC P-256 keys keep it fast.
set -euo pipefail
d=$1
mkdir -p "$d"
cd "$d"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
san_localhost="subjectAltName=DNS:localhost,IP:127.0.0.1"

key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -subj "/CN=Quindle Test CA" -days 2 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
key rogueca.key
openssl req -x509 -new -key rogueca.key -out rogueca.pem -subj "/CN=Rogue CA" -days 2 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

# issue NAME CN SAN DAYS CAPREFIX [EXTRA]
issue() {
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf '%s\n' "$3" "$6" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$5.pem" -CAkey "$5.key" -CAcreateserial -out "$1.pem" \
    -days "$4" -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
issue good localhost "$san_localhost" 2 ca "extendedKeyUsage=serverAuth"
issue other other.example "subjectAltName=DNS:other.example" 2 ca "extendedKeyUsage=serverAuth"
# A negative validity puts notAfter a day before notBefore (now): expired.
issue expired localhost "$san_localhost" -1 ca "extendedKeyUsage=serverAuth"
issue client "Quindle Test User" "subjectAltName=DNS:client.example" 2 ca "extendedKeyUsage=clientAuth"
issue rogue "Rogue User" "subjectAltName=DNS:rogue.example" 2 rogueca "extendedKeyUsage=clientAuth"
key self.key
openssl req -x509 -new -key self.key -out self.pem -subj "/CN=localhost" -days 2 -addext "$san_localhost" 2>/dev/null
