'use strict';
// Prints the cases of busboy's test/test-types-multipart.js as JSON, bodies
// and file data in base64. Only the file's `tests` array is evaluated, in a
// context that holds nothing but Buffer: the file's require of busboy is
// never run, so busboy is never loaded.
//
// Usage: node busboy_cases.js PATH-TO-test-types-multipart.js

const fs = require('fs');
const vm = require('vm');

const text = fs.readFileSync(process.argv[2], 'utf8');
const start = text.indexOf('const tests = [');
const end = text.indexOf('\n];\n', start);
if (start < 0 || end < 0) {
  console.error(`busboy_cases: no "const tests = [ ... ];" in ${process.argv[2]}`);
  process.exit(1);
}
const source = text.slice(start, end + 3).replace('const tests =', 'globalThis.tests =');
const context = vm.createContext({ Buffer });
vm.runInContext(source, context);

function bytes(value) {
  return Buffer.isBuffer(value) ? value : Buffer.from(value, 'utf8');
}

const cases = context.tests.map((test) => ({
  what: test.what,
  boundary: test.boundary,
  body: Buffer.concat(test.source.map(bytes)).toString('base64'),
  limits: test.limits === undefined ? null : Object.keys(test.limits),
  events: test.events === undefined ? null : test.events,
  preservePath: Boolean(test.preservePath),
  expected: test.expected.map((item) => {
    if (typeof item === 'string')
      return { event: item };
    if (item.error !== undefined)
      return { error: item.error };
    const out = { type: item.type, name: item.name };
    if (item.type === 'field')
      out.data = bytes(item.val).toString('base64');
    else
      out.data = item.data.toString('base64');
    if (item.info && item.info.filename !== undefined)
      out.filename = item.info.filename;
    if (item.err !== undefined)
      out.err = item.err;
    return out;
  }),
}));
process.stdout.write(JSON.stringify(cases));
