// altcha-lib, the widget's reference server library, on challenges that
// the gateway issued. Reads {"secret": KEY, "challenges": [CHALLENGE]} on
// standard input; for each challenge solves it with the library's solver and
// writes what the library's verifier says of that solution: with the
// gateway's key on both signatures (the HMAC-only check), with the
// challenge's signature alone (the key derived again), with another key, and
// with a derived key one bit off. Each result carries the solution as the
// widget posts it: base64 of {"challenge": ..., "solution": ...}.
// altcha-lib is installed in the build tree; the tests name that folder in
// TOVANEL_WIDGET_NODE_DIR.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(path.join(process.env.TOVANEL_WIDGET_NODE_DIR, "package.json"));
const { solveChallenge, verifySolution } = require("altcha-lib");
const { deriveKey } = require("altcha-lib/algorithms/pbkdf2");

const request = JSON.parse(readFileSync(0, "utf8"));
const secret = request.secret;
const verdict = (r) => ({ verified: r.verified, expired: r.expired, invalidSignature: r.invalidSignature,
                          invalidSolution: r.invalidSolution });
const results = [];
for (const challenge of request.challenges) {
  const solution = await solveChallenge({ challenge, deriveKey, timeout: 60000 });
  if (!solution) throw new Error("no solution within 60 s");
  const check = (options) => verifySolution({ challenge, solution, deriveKey, ...options }).then(verdict);
  const flipped = { ...solution, derivedKey: (solution.derivedKey[0] === "0" ? "1" : "0") + solution.derivedKey.slice(1) };
  results.push({
    solution,
    hmacOnly: await check({ hmacSignatureSecret: secret, hmacKeySignatureSecret: secret }),
    derivedAgain: await check({ hmacSignatureSecret: secret }),
    otherKey: await check({ hmacSignatureSecret: secret + "0", hmacKeySignatureSecret: secret + "0" }),
    keyOff: await verifySolution({ challenge, solution: flipped, deriveKey, hmacSignatureSecret: secret,
                                   hmacKeySignatureSecret: secret }).then(verdict),
    payload: Buffer.from(JSON.stringify({ challenge: { parameters: challenge.parameters, signature: challenge.signature },
                                          solution })).toString("base64"),
  });
}
process.stdout.write(JSON.stringify(results));
