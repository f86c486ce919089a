#!/usr/bin/env python3
"""Keys and JSON Web Tokens for the dispatcher's tests, made apart from the
code under test: keys by the openssl program, tokens by Python's standard
library (signatures by openssl for RS256, ES256 and EdDSA).

  jwt_tool.py keys DIR     rsa.pem, rsa2.pem, ec.pem, ed.pem, secret and
                           jwks.json (kids rsa1, rsa2, ec1, ed1) in DIR
  jwt_tool.py tokens DIR SPECS
                           reads a JSON list of {"alg", "kid", "claims",
                           "header", "key"} from the file SPECS and prints
                           one token per line; "key" picks the signing key
                           file in DIR (by default the algorithm's), and
                           "hmac_key" signs HS256 with that file's bytes.
"""
import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True,
                          check=True).stdout


def der_public(path):
    return openssl("pkey", "-in", path, "-pubout", "-outform", "DER")


def make_keys(folder):
    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)
    for name in ("rsa.pem", "rsa2.pem"):
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", p(name))
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", p("ec.pem"))
    openssl("genpkey", "-algorithm", "ED25519", "-out", p("ed.pem"))
    openssl("pkey", "-in", p("rsa.pem"), "-pubout", "-out", p("rsa-public.pem"))
    with open(p("secret"), "w") as f:
        f.write(b64(os.urandom(32)) + "\n")
    os.chmod(p("secret"), 0o600)

    def rsa_jwk(name, kid):
        text = openssl("rsa", "-in", p(name), "-noout", "-modulus").decode()
        n = bytes.fromhex(text.strip().split("=", 1)[1])
        return {"kty": "RSA", "kid": kid, "use": "sig", "alg": "RS256",
                "n": b64(n), "e": b64((65537).to_bytes(3, "big"))}

    point = der_public(p("ec.pem"))[-65:]  # 04 || x || y
    ec = {"kty": "EC", "crv": "P-256", "kid": "ec1", "x": b64(point[1:33]),
          "y": b64(point[33:])}
    ed = {"kty": "OKP", "crv": "Ed25519", "kid": "ed1", "alg": "EdDSA",
          "x": b64(der_public(p("ed.pem"))[-32:])}
    # An encryption key, as providers publish beside their signing keys.
    enc = dict(rsa_jwk("rsa2.pem", "enc1"), use="enc")
    del enc["alg"]
    keys = [rsa_jwk("rsa.pem", "rsa1"), rsa_jwk("rsa2.pem", "rsa2"), ec, ed, enc]
    with open(p("jwks.json"), "w") as f:
        json.dump({"keys": keys}, f)


def der_to_raw(der):
    # SEQUENCE { INTEGER r, INTEGER s }, each made 32 bytes.
    assert der[0] == 0x30
    i = 2 if der[1] < 0x80 else 3
    out = b""
    for _ in range(2):
        assert der[i] == 0x02
        length = der[i + 1]
        value = der[i + 2:i + 2 + length].lstrip(b"\0")
        out += value.rjust(32, b"\0")
        i += 2 + length
    return out


def sign(folder, alg, key, data, hmac_key):
    path = os.path.join(folder, key) if key else None
    if alg == "HS256":
        secret = open(path or os.path.join(folder, "secret"), "rb").read()
        if not hmac_key:
            secret = secret.strip()
        return hmac.new(secret, data, hashlib.sha256).digest()
    if alg == "RS256":
        return openssl("dgst", "-sha256", "-sign", path or os.path.join(folder, "rsa.pem"),
                       data=data)
    if alg == "ES256":
        return der_to_raw(openssl("dgst", "-sha256", "-sign",
                                  path or os.path.join(folder, "ec.pem"), data=data))
    if alg == "EdDSA":
        message = os.path.join(folder, "message")
        with open(message, "wb") as f:
            f.write(data)
        return openssl("pkeyutl", "-sign", "-rawin", "-inkey",
                       path or os.path.join(folder, "ed.pem"), "-in", message)
    return b""  # "none"


def make_token(folder, spec):
    header = {"alg": spec["alg"], "typ": "JWT"}
    if spec.get("kid"):
        header["kid"] = spec["kid"]
    header.update(spec.get("header", {}))
    signed = (b64(json.dumps(header).encode()) + "." +
              b64(json.dumps(spec["claims"]).encode())).encode()
    signature = sign(folder, spec["alg"], spec.get("key"), signed, spec.get("hmac_key", False))
    return signed.decode() + "." + b64(signature)


def main():
    command, folder = sys.argv[1], sys.argv[2]
    if command == "keys":
        make_keys(folder)
    elif command == "tokens":
        with open(sys.argv[3]) as f:
            specs = json.load(f)
        for spec in specs:
            print(make_token(folder, spec))
    else:
        sys.exit("usage: jwt_tool.py keys DIR | tokens DIR SPECS")


if __name__ == "__main__":
    main()
