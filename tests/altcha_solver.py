"""A solver and a signer of the altcha widget's proof of work, version 2 of
its protocol in the deterministic mode the gateway issues: PBKDF2/SHA-256,
the counter as 4 big-endian bytes after the nonce, a 32-byte key whose first
16 bytes are the challenge's keyPrefix, and HMAC-SHA256 signatures keyed
with the key file's 64 hex digits.

Written from the protocol, as a browser's widget does the same work; the
signer makes challenges the gateway did not issue, with times of a test's
choosing.
"""

import base64
import hashlib
import hmac
import json
import os

ALGORITHM = "PBKDF2/SHA-256"


def canonical(parameters):
    """The parameters as the signature covers them: sorted keys, no blanks."""
    return json.dumps(parameters, sort_keys=True, separators=(",", ":"))


def derive(parameters, counter):
    password = bytes.fromhex(parameters["nonce"]) + counter.to_bytes(4, "big")
    return hashlib.pbkdf2_hmac("sha256", password, bytes.fromhex(parameters["salt"]), parameters["cost"],
                               parameters["keyLength"])


def solve(challenge, most=100000):
    """The counter and derived key that match the challenge's prefix, trying 0, 1, 2, ..."""
    parameters = challenge["parameters"]
    prefix = bytes.fromhex(parameters["keyPrefix"])
    for counter in range(most):
        key = derive(parameters, counter)
        if key.startswith(prefix):
            return counter, key
    raise AssertionError("no counter below %d solves %r" % (most, challenge))


def payload(challenge, counter, key, time=12.3):
    """The widget's field value: base64 of the challenge as received and the solution."""
    data = {"challenge": challenge, "solution": {"counter": counter, "derivedKey": key.hex(), "time": time}}
    return base64.b64encode(json.dumps(data, separators=(",", ":")).encode()).decode()


def solved(challenge):
    return payload(challenge, *solve(challenge))


def sign(secret, data):
    return hmac.new(secret.encode(), data, hashlib.sha256).hexdigest()


def make_challenge(secret, expires_at, issued_at=None, cost=1, counter=7):
    """A challenge signed with `secret` (the key file's digits) as the gateway would sign it;
    issued 600 s before it expires unless `issued_at` says when."""
    issued_at = expires_at - 600 if issued_at is None else issued_at
    parameters = {"algorithm": ALGORITHM, "cost": cost, "data": {"issuedAt": issued_at}, "expiresAt": expires_at,
                  "keyLength": 32, "nonce": os.urandom(16).hex(), "salt": os.urandom(16).hex()}
    key = derive(parameters, counter)
    parameters["keyPrefix"] = key[:16].hex()
    parameters["keySignature"] = sign(secret, key)
    return {"parameters": dict(sorted(parameters.items())),
            "signature": sign(secret, canonical(parameters).encode())}


def verify(secret, challenge):
    """Whether the challenge's signature is `secret`'s, as a server checks it."""
    want = sign(secret, canonical(challenge["parameters"]).encode())
    return hmac.compare_digest(want, challenge["signature"])
