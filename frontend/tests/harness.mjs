// Starts the window harness with the browser host and hands back its address, the session cookie and a stop function.
import { spawn } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function startHarness(args = [], env = {}) {
  const exe = process.env.QUILLOMAR_WINDOW_HARNESS;
  if (!exe) throw new Error('QUILLOMAR_WINDOW_HARNESS is not set');
  // A fresh local home for the configuration database the page's settings view reads.
  const home = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'quillomar-window-')), 'home');
  const child = spawn(exe, ['--home', home, ...args], {
    env: { ...process.env, QUILLOMAR_SHELL: 'browser', ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the harness printed no address')), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/open (http:\/\/127\.0\.0\.1:(\d+)\/\?t=([0-9a-f]+))/);
      if (m) {
        clearTimeout(timer);
        const preview = out.match(/^preview: (\S+)$/m);
        resolve({ url: m[1], port: Number(m[2]), token: m[3], origin: `http://127.0.0.1:${m[2]}`, home, preview: preview ? preview[1] : '' });
      }
    });
    child.on('exit', (code) => reject(new Error(`the harness ended with ${code}`)));
  });
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null) return resolve(child.exitCode);
      child.on('exit', (code) => {
        fs.rmSync(path.dirname(home), { recursive: true, force: true });
        resolve(code);
      });
      child.kill('SIGTERM');
    });
  return { child, ready, stop, output: () => out };
}

// One raw HTTP request, headers exactly as given (no Origin or Sec-Fetch-* added).
export function rawRequest(port, path, headers = {}, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, method, headers, setHost: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}
