# Test code signing, sourced by the Windows scripts: a root made in the
# current directory and code-signing leaves under it, and osslsigncode to
# sign PE files with them.

make_root() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 7 -subj "/CN=Vorn Test Root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl x509 -in root.pem -outform DER -out root.der
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >leaf.ext
}
leaf() {  # name, common name
  printf '[req]\ndistinguished_name=dn\nprompt=no\nstring_mask=utf8only\n[dn]\nCN="%s"\n' "$2" >"$1.cnf"
  openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -config "$1.cnf" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA root.pem -CAkey root.key -CAcreateserial -days 7 -extfile leaf.ext \
    -out "$1.pem" 2>/dev/null
  cat "$1.pem" root.pem >"$1.chain.pem"
}
sign() {  # leaf, input, output
  osslsigncode sign -certs "$1.chain.pem" -key "$1.key" -h sha256 -in "$2" -out "$3" >/dev/null
}
