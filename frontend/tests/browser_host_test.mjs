// The browser host with the built-in page, driven by the system's Chromium: the page's policy, calls and events
// over the WebSocket, and the refusals that keep other local pages and processes out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { chromium } from 'playwright-core';
import { startHarness, rawRequest } from './harness.mjs';

let harness;
let addr;
let browser;
let page;
let cookie;

before(async () => {
  harness = startHarness();
  addr = await harness.ready;
  browser = await chromium.launch({
    executablePath: process.env.QUILLOMAR_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox'],
  });
  const context = await browser.newContext();
  page = await context.newPage();
  await page.goto(addr.url);
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === 'quillomar_session');
  assert.ok(session, 'the token exchange sets the session cookie');
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  cookie = `quillomar_session=${session.value}`;
});

after(async () => {
  await browser?.close();
  await harness?.stop();
});

test('the page comes from "/" with its frame policy, which blocks outside frames', async () => {
  assert.equal(new URL(page.url()).pathname, '/');
  const html = await rawRequest(addr.port, '/', { Host: `127.0.0.1:${addr.port}`, Cookie: cookie });
  assert.equal(html.status, 200);
  assert.match(html.body, /<meta http-equiv="Content-Security-Policy" content="frame-src 'none'"/);
  assert.match(html.body, /<div id="root"><\/div>/);
  const violated = await page.evaluate(
    () =>
      new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true });
        const f = document.createElement('iframe');
        f.src = 'https://example.invalid/';
        document.body.append(f);
        setTimeout(() => resolve('none'), 5000);
      }),
  );
  assert.equal(violated, 'frame-src');
});

test('ConfigAPI.GetConfig round-trips and the settings view shows the storage path', async () => {
  await page.waitForSelector('[data-testid=storage-path]', { timeout: 15000 });
  assert.equal(await page.textContent('[data-testid=storage-path]'), addr.home);
});

test('a setting saved in the view is read back from the configuration database', async () => {
  const mode = page.locator('select').nth(1);
  await mode.selectOption('steer');
  await page.click('button.primary');
  await page.waitForSelector('.status.ok', { timeout: 10000 });
  const stored = await page.evaluate(async () => {
    const table = await (await fetch('/quillomar/runtime/table')).json();
    const svc = table.services.find((s) => s.name === 'ConfigAPI');
    const ws = new WebSocket(`ws://${location.host}/quillomar/runtime/socket`);
    await new Promise((r) => (ws.onopen = r));
    const reply = new Promise((r) => (ws.onmessage = (m) => r(JSON.parse(m.data))));
    ws.send(JSON.stringify({ id: 'g', object: svc.object, method: svc.methods.GetConfig, args: [] }));
    const [, ok, payload] = await reply;
    ws.close();
    return ok ? payload.storage.settings.agentChat.runningMessageMode : 'failed';
  });
  assert.equal(stored, 'steer');
});

// Calls a bound method over a WebSocket of the page's own and waits for the reply frame or an event frame.
async function socketExchange(calls, waitForEvent) {
  return page.evaluate(
    async ({ calls, waitForEvent }) => {
      const table = await (await fetch('/quillomar/runtime/table')).json();
      const svc = table.services.find((s) => s.name === 'ShellTestAPI');
      const ws = new WebSocket(`ws://${location.host}/quillomar/runtime/socket`);
      const frames = [];
      await new Promise((r, j) => {
        ws.onopen = r;
        ws.onerror = j;
      });
      const done = new Promise((resolve) => {
        ws.onmessage = (m) => {
          frames.push(m.data);
          const want = calls.length + (waitForEvent ? 1 : 0);
          if (frames.length >= want) resolve();
        };
        setTimeout(resolve, 8000);
      });
      for (const c of calls) {
        ws.send(JSON.stringify({ id: c.id, object: svc.object, method: svc.methods[c.method], args: c.args }));
      }
      await done;
      ws.close();
      return frames;
    },
    { calls, waitForEvent },
  );
}

test('a call round-trips as one [id,ok,payload] frame with the escaped payload bytes', async () => {
  const frames = await socketExchange([{ id: 'a<1', method: 'Echo', args: [{ text: '<b>&', n: 1.5 }] }], false);
  assert.deepEqual(frames, ['["a\\u003c1",true,{"text":"\\u003cb\\u003e\\u0026","n":1.5}]']);
});

test('replies come in the order the calls end, not the order they were made', async () => {
  const frames = await socketExchange(
    [
      { id: 'slow', method: 'Slow', args: [500, 'slow'] },
      { id: 'fast', method: 'Echo', args: ['fast'] },
    ],
    false,
  );
  assert.deepEqual(frames, ['["fast",true,"fast"]', '["slow",true,"slow"]']);
});

test('an event arrives with its payload as the one data item', async () => {
  const frames = await socketExchange([{ id: 'e', method: 'Emit', args: ['test:event', { a: [1, 2] }] }], true);
  const events = frames.map((f) => JSON.parse(f)).filter((f) => !Array.isArray(f));
  assert.deepEqual(events, [{ name: 'test:event', data: [{ a: [1, 2] }] }]);
});

test('runtime endpoints answer only the page of this launch', async () => {
  const host = `127.0.0.1:${addr.port}`;
  const cases = [
    { name: 'own origin', headers: { Host: host, Cookie: cookie, Origin: addr.origin }, status: 200 },
    { name: 'no origin, same-origin fetch', headers: { Host: host, Cookie: cookie, 'Sec-Fetch-Site': 'same-origin' }, status: 200 },
    { name: 'foreign origin', headers: { Host: host, Cookie: cookie, Origin: 'http://evil.example' }, status: 403, body: 'Forbidden\n' },
    { name: 'null origin', headers: { Host: host, Cookie: cookie, Origin: 'null' }, status: 403 },
    { name: 'cross-site fetch', headers: { Host: host, Cookie: cookie, 'Sec-Fetch-Site': 'cross-site' }, status: 403 },
    { name: 'no cookie', headers: { Host: host, Origin: addr.origin }, status: 401 },
    { name: 'wrong cookie', headers: { Host: host, Origin: addr.origin, Cookie: 'quillomar_session=00' }, status: 401 },
    { name: 'another host', headers: { Host: `localhost:${addr.port}`, Cookie: cookie }, status: 403 },
    { name: 'rebound name', headers: { Host: `evil.example:${addr.port}`, Cookie: cookie, Origin: `http://evil.example:${addr.port}` }, status: 403 },
  ];
  for (const c of cases) {
    const r = await rawRequest(addr.port, '/quillomar/runtime/table', c.headers);
    assert.equal(r.status, c.status, c.name);
    if (c.body) assert.equal(r.body, c.body, c.name);
  }
  // The page's assets need the cookie too, and the printed token works only once.
  assert.equal((await rawRequest(addr.port, '/', { Host: host })).status, 401);
  assert.equal((await rawRequest(addr.port, `/?t=${addr.token}`, { Host: host })).status, 403);
});

test('"/preview" without the slash goes to the page', async () => {
  const r = await rawRequest(addr.port, '/preview', { Host: `127.0.0.1:${addr.port}`, Cookie: cookie });
  assert.equal(r.status, 200);
  assert.match(r.body, /<div id="root"><\/div>/);
});

test('the WebSocket opens only for the page of this launch', async () => {
  const host = `127.0.0.1:${addr.port}`;
  const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
  const cases = [
    { name: 'own page', headers: { ...upgrade, Host: host, Cookie: cookie, Origin: addr.origin }, open: true },
    { name: 'foreign origin', headers: { ...upgrade, Host: host, Cookie: cookie, Origin: 'http://evil.example' }, open: false },
    { name: 'no origin', headers: { ...upgrade, Host: host, Cookie: cookie }, open: false },
    { name: 'no cookie', headers: { ...upgrade, Host: host, Origin: addr.origin }, open: false },
    { name: 'another host', headers: { ...upgrade, Host: `localhost:${addr.port}`, Cookie: cookie, Origin: `http://localhost:${addr.port}` }, open: false },
  ];
  for (const c of cases) {
    const status = await new Promise((resolve) => {
      const req = http.request({ host: '127.0.0.1', port: addr.port, path: '/quillomar/runtime/socket', headers: c.headers, setHost: false });
      req.on('upgrade', (res, socket) => {
        socket.destroy();
        resolve(res.statusCode);
      });
      req.on('response', (res) => resolve(res.statusCode));
      req.on('error', () => resolve(0));
      req.end();
    });
    assert.equal(status === 101, c.open, `${c.name}: ${status}`);
  }
});
