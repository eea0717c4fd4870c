// The page's side of the host message bridge.
//
// A call is one JSON text {id, object, method, args, windowName, clientId}; the object and method numbers come from
// the shell's table (fetched once from its runtime endpoint). In the desktop window the text is posted as a DOM event
// that the shell's relay forwards; in a browser tab it goes over the shell's WebSocket. Replies arrive through
// window._quillomarHostReply(id, ok, payload) (desktop) or as [id, ok, payload] frames (browser); events through
// window._quillomarHostEvent({name, data}) or as {name, data} frames. Replies may come in any order.

type ServiceEntry = { name: string; object: number; methods: Record<string, number> };
type Table = { services: ServiceEntry[] };
type Pending = { resolve: (v: unknown) => void; reject: (e: Error) => void };
type Listener = (...data: unknown[]) => void;

declare global {
  interface Window {
    _quillomarHostReply?: (id: string, ok: boolean, payload: unknown) => void;
    _quillomarHostEvent?: (message: { name: string; data: unknown[] }) => void;
  }
}

export class CallError extends Error {
  kind: string;
  cause_: string;
  constructor(message: string, kind = '', cause = '') {
    super(message);
    this.kind = kind;
    this.cause_ = cause;
  }
}

const tablePath = '/quillomar/runtime/table';
const socketPath = '/quillomar/runtime/socket';
const callEvent = 'quillomar-host-call';

function randomId(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export class Runtime {
  private table = new Map<string, ServiceEntry>();
  private pending = new Map<string, Pending>();
  private listeners = new Map<string, Set<Listener>>();
  private nextId = 1;
  private readonly clientId = randomId();
  private socketReady: Promise<WebSocket> | null = null;
  private readonly desktop = location.protocol === 'quillomar-app:';
  private tableReady: Promise<void> | null = null;
  onDisconnect: (() => void) | null = null;

  constructor() {
    window._quillomarHostReply = (id, ok, payload) => this.reply(id, ok, payload);
    window._quillomarHostEvent = (message) => this.event(message);
  }

  private loadTable(): Promise<void> {
    if (!this.tableReady) {
      this.tableReady = fetch(tablePath, { credentials: 'same-origin', cache: 'no-store' })
        .then((r) => {
          if (!r.ok) throw new Error(`the shell refused its runtime table (${r.status})`);
          return r.json() as Promise<Table>;
        })
        .then((t) => {
          for (const s of t.services) this.table.set(s.name, s);
        })
        .catch((e) => {
          this.tableReady = null;
          throw e;
        });
    }
    return this.tableReady;
  }

  private openSocket(): Promise<WebSocket> {
    if (!this.socketReady) {
      this.socketReady = new Promise((resolve, reject) => {
        const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
        const ws = new WebSocket(`${scheme}//${location.host}${socketPath}`);
        ws.onopen = () => {
          resolve(ws);
        };
        ws.onmessage = (m) => this.frame(String(m.data));
        ws.onerror = () => reject(new Error('cannot reach the shell'));
        ws.onclose = () => {
          this.socketReady = null;
          for (const [, p] of this.pending) p.reject(new Error('the connection to the shell ended'));
          this.pending.clear();
          this.onDisconnect?.();
        };
      });
    }
    return this.socketReady;
  }

  // Connects the event channel early in a browser tab (the desktop window needs nothing).
  async connect(): Promise<void> {
    await this.loadTable();
    if (!this.desktop) await this.openSocket();
  }

  async call<T = unknown>(service: string, method: string, ...args: unknown[]): Promise<T> {
    await this.loadTable();
    const entry = this.table.get(service);
    const number = entry?.methods[method];
    if (entry === undefined || number === undefined) {
      throw new CallError(`unknown bound method ${service}.${method}`, 'ReferenceError');
    }
    const id = `c${this.nextId++}`;
    const text = JSON.stringify({
      id,
      object: entry.object,
      method: number,
      args,
      windowName: 'main',
      clientId: this.clientId,
    });
    const result = new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    });
    if (this.desktop) {
      document.dispatchEvent(new CustomEvent(callEvent, { detail: text }));
    } else {
      const ws = await this.openSocket();
      ws.send(text);
    }
    return result;
  }

  on(name: string, fn: Listener): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(fn);
    return () => set!.delete(fn);
  }

  private frame(text: string) {
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      return;
    }
    if (Array.isArray(value) && value.length === 3) {
      this.reply(String(value[0]), value[1] === true, value[2]);
    } else if (value && typeof value === 'object' && 'name' in value) {
      this.event(value as { name: string; data: unknown[] });
    }
  }

  private reply(id: string, ok: boolean, payload: unknown) {
    const p = this.pending.get(id);
    if (!p) return;
    this.pending.delete(id);
    if (ok) {
      p.resolve(payload);
    } else if (payload && typeof payload === 'object' && 'message' in payload) {
      const e = payload as { message: string; kind?: string; cause?: string };
      p.reject(new CallError(e.message, e.kind ?? '', e.cause ?? ''));
    } else {
      p.reject(new CallError(typeof payload === 'string' ? payload : JSON.stringify(payload)));
    }
  }

  private event(message: { name: string; data: unknown[] }) {
    const set = this.listeners.get(message.name);
    if (!set) return;
    for (const fn of set) {
      try {
        fn(...(message.data ?? []));
      } catch (e) {
        console.error(e);
      }
    }
  }
}

export const runtime = new Runtime();
