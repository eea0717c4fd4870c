// The real program driven through its browser host in UI end-to-end mode with a temporary home: the page switches
// reporting off, reads the update status and saves a preference; the quit file then ends the program cleanly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const exe = process.env.QUILLOMAR_PROGRAM;

test('the program under the UI end-to-end variables', { skip: !exe && 'QUILLOMAR_PROGRAM is not set' }, async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillomar-e2e-'));
  const dirs = ['home', 'run', 'tmp'].map((d) => path.join(root, d));
  for (const d of dirs) fs.mkdirSync(d, { mode: 0o700 });
  const zel = path.join(root, 'zel');
  const quitFile = path.join(root, 'quit');
  const child = spawn(exe, [], {
    env: {
      PATH: '/usr/bin:/bin',
      HOME: dirs[0],
      XDG_RUNTIME_DIR: dirs[1],
      TMPDIR: dirs[2],
      QUILLOMAR_ZEL_HOME: zel,
      QUILLOMAR_SHELL: 'browser',
      QUILLOMAR_UI_E2E_INSTANCE_ID: 'e2e-1',
      QUILLOMAR_UI_E2E_SERVER_URL: 'http://127.0.0.1:9',
      QUILLOMAR_UI_E2E_QUIT_FILE: quitFile,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address: ${out}`)), 20000);
    const look = () => {
      const m = out.match(/open (http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
  });
  const browser = await chromium.launch({
    executablePath: process.env.QUILLOMAR_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox'],
  });
  try {
    const page = await (await browser.newContext()).newPage();
    await page.goto(url);
    const answers = await page.evaluate(async () => {
      const table = await (await fetch('/quillomar/runtime/table')).json();
      const ws = new WebSocket(`ws://${location.host}/quillomar/runtime/socket`);
      await new Promise((r) => (ws.onopen = r));
      const pending = new Map();
      ws.onmessage = (m) => {
        const f = JSON.parse(m.data);
        if (Array.isArray(f) && pending.has(f[0])) pending.get(f[0])(f);
      };
      let n = 0;
      const call = (service, method, args) => {
        const svc = table.services.find((s) => s.name === service);
        const id = `c${n++}`;
        return new Promise((resolve) => {
          pending.set(id, resolve);
          ws.send(JSON.stringify({ id, object: svc.object, method: svc.methods[method], args }));
        });
      };
      const off = await call('TelemetryAPI', 'SetEnabled', [false]);
      const telemetry = await call('TelemetryAPI', 'Status', []);
      const update = await call('UpdateAPI', 'Status', []);
      const saved = await call('ConfigAPI', 'SetFolderWorkspacePanelWidth', [333]);
      const names = table.services.map((s) => s.name);
      ws.close();
      return { off, telemetry, update, saved, names };
    });
    assert.equal(answers.off[1], true, JSON.stringify(answers.off));
    assert.equal(answers.telemetry[2].enabled, false);
    assert.equal(answers.telemetry[2].sentryDsn, '');
    assert.deepEqual(Object.keys(answers.update[2]), ['supported', 'channel', 'state', 'version', 'automatic']);
    assert.equal(answers.update[2].supported, false);
    assert.equal(answers.saved[1], true, JSON.stringify(answers.saved));
    // Without an App service the test service is not bound.
    assert.ok(!answers.names.includes('UIE2EAPI'));
  } finally {
    await browser.close();
  }
  fs.writeFileSync(quitFile, 'quit');
  assert.equal(await exited, 0, out);
  assert.equal(fs.readFileSync(path.join(zel, 'logs', 'crash.log'), 'utf8'), '');
  const prefs = execFileSync('sqlite3', [path.join(zel, 'config.db'), 'SELECT ui_preferences FROM app_config'], {
    encoding: 'utf8',
  });
  assert.match(prefs, /"folderWorkspacePanelWidth":333/);
  assert.match(prefs, /"telemetryOff":true/);
  fs.rmSync(root, { recursive: true, force: true });
});
