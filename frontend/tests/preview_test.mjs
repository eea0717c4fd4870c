// Local preview files through the browser host: the answers a page (or a file opened at the top level) gets from
// "/preview/<id>/<name>", on the page's own origin.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startHarness, rawRequest } from './harness.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillomar-preview-'));
const file = path.join(dir, 'page.html');
const content = '<!doctype html><script>parent.postMessage("escaped", "*")</script>0123456789';
fs.writeFileSync(file, content);

let harness;
let addr;
let headers;

before(async () => {
  harness = startHarness(['--preview-file', file]);
  addr = await harness.ready;
  const host = `127.0.0.1:${addr.port}`;
  const exchange = await rawRequest(addr.port, `/?t=${addr.token}`, { Host: host });
  const cookie = String(exchange.headers['set-cookie']).split(';')[0];
  headers = { Host: host, Cookie: cookie };
});

after(async () => {
  await harness?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

const available = () => addr.preview !== '' && addr.preview !== 'unavailable';

test('a preview answers inline with its name, nosniff and the sandbox policy', async (t) => {
  if (!available()) return t.skip('this build has no preview file server');
  assert.match(addr.preview, /^\/preview\/[^/]+\/page\.html$/);
  const r = await rawRequest(addr.port, addr.preview, headers);
  assert.equal(r.status, 200);
  assert.equal(r.body, content);
  assert.equal(r.headers['content-disposition'], 'inline; filename="page.html"');
  assert.equal(r.headers['x-content-type-options'], 'nosniff');
  assert.equal(r.headers['content-security-policy'], 'sandbox');
});

test('preview requests: ranges, unknown identities and other methods', async (t) => {
  if (!available()) return t.skip('this build has no preview file server');
  const partial = await rawRequest(addr.port, addr.preview, { ...headers, Range: 'bytes=-10' });
  assert.equal(partial.status, 206);
  assert.equal(partial.body, '0123456789');
  assert.equal(partial.headers['content-security-policy'], 'sandbox');
  const beyond = await rawRequest(addr.port, addr.preview, { ...headers, Range: `bytes=${content.length}-` });
  assert.equal(beyond.status, 416);
  const unknown = await rawRequest(addr.port, '/preview/0000/page.html', headers);
  assert.equal(unknown.status, 404);
  assert.equal(unknown.body, '404 page not found\n');
  const post = await rawRequest(addr.port, addr.preview, headers, 'POST');
  assert.equal(post.status, 405);
  assert.equal(post.body, 'method not allowed\n');
  // Preview answers need the launch's cookie like everything else on the port.
  const foreign = await rawRequest(addr.port, addr.preview, { Host: headers.Host });
  assert.equal(foreign.status, 401);
});
