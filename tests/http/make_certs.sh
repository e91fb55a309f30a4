#!/usr/bin/env bash
# Makes the certificates and keys the HTTP tests use, in the folder given as $1:
#   ca1.pem/key     a root CA; server.pem/key (localhost, a.test, b.test, 127.0.0.1) signed by it
#   ca2.pem/key     a second root; other.pem/key (the same names) signed by it
#   ca3.pem/key     the root of client identities; client.pem with client.key (PKCS#8)
#   client.p12      the client identity, passphrase "secret"; legacy.p12 the same in legacy encryption
#   client_rsa1.key a PKCS#1 RSA key; client_enc.key an encrypted PKCS#8 key
#   ca_key_only.pem a key block alone; ca_with_key.pem a key block before ca1.pem
set -euo pipefail
cd "$1"
ec() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "$@" 2>/dev/null; }
ec -x509 -keyout ca1.key -out ca1.pem -subj "/CN=Korvelan Test CA 1" -days 3
ec -x509 -keyout ca2.key -out ca2.pem -subj "/CN=Korvelan Test CA 2" -days 3
ec -x509 -keyout ca3.key -out ca3.pem -subj "/CN=Korvelan Test Client CA" -days 3
printf 'subjectAltName=DNS:localhost,DNS:a.test,DNS:b.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext
printf 'extendedKeyUsage=clientAuth\n' > client.ext
ec -keyout server.key -out server.csr -subj "/CN=localhost"
openssl x509 -req -in server.csr -CA ca1.pem -CAkey ca1.key -CAcreateserial -out server.pem -days 3 -extfile server.ext 2>/dev/null
ec -keyout other.key -out other.csr -subj "/CN=localhost"
openssl x509 -req -in other.csr -CA ca2.pem -CAkey ca2.key -CAcreateserial -out other.pem -days 3 -extfile server.ext 2>/dev/null
ec -keyout client.key -out client.csr -subj "/CN=korvelan-client"
openssl x509 -req -in client.csr -CA ca3.pem -CAkey ca3.key -CAcreateserial -out client.pem -days 3 -extfile client.ext 2>/dev/null
openssl pkcs12 -export -in client.pem -inkey client.key -passout pass:secret -out client.p12
openssl pkcs12 -export -legacy -in client.pem -inkey client.key -passout pass:secret -out legacy.p12 2>/dev/null
openssl genrsa -traditional -out client_rsa1.key 1024 2>/dev/null
openssl pkcs8 -topk8 -in client.key -passout pass:x -out client_enc.key
cp ca1.key ca_key_only.pem
cat ca1.key ca1.pem > ca_with_key.pem
touch done
