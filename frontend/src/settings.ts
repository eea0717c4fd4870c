// The settings view: what the configuration service holds, shown and edited in one calm page.
import { h } from './dom';
import { runtime } from './runtime';

type Json = Record<string, unknown>;

interface AppConfig extends Json {
  app?: Json;
  ui?: { theme?: string; language?: string; preferences?: Json };
  logging?: { level?: string; enabled?: boolean };
  project?: Json;
  storage?: { settings?: Json };
  storagePath?: string;
}

function obj(v: unknown): Json {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : {};
}

function section(title: string, note: string, ...rows: HTMLElement[]): HTMLElement {
  return h('section', { class: 'card' }, h('h2', {}, title), note ? h('p', { class: 'note' }, note) : null, ...rows);
}

function row(label: string, control: HTMLElement, hint = ''): HTMLElement {
  return h(
    'label',
    { class: 'row' },
    h('span', { class: 'row-text' }, h('span', { class: 'row-label' }, label), hint ? h('span', { class: 'row-hint' }, hint) : null),
    control,
  );
}

function select(value: string, options: [string, string][]): HTMLSelectElement {
  const s = h('select', {});
  const known = options.some(([v]) => v === value);
  const all = known || value === '' ? options : [...options, [value, value] as [string, string]];
  for (const [v, text] of all) s.append(h('option', { value: v, selected: v === value }, text));
  return s;
}

function toggle(checked: boolean): HTMLInputElement {
  return h('input', { type: 'checkbox', class: 'switch', checked });
}

export function mountSettings(root: HTMLElement): void {
  const status = h('span', { class: 'status', role: 'status' });
  const save = h('button', { class: 'primary', type: 'button', disabled: true }, 'Save changes');
  const body = h('div', { class: 'sections' }, h('p', { class: 'loading' }, 'Loading settings…'));
  root.replaceChildren(
    h(
      'div',
      { class: 'page' },
      h(
        'header',
        { class: 'top' },
        h('img', { class: 'logo', src: '/icon.png', alt: '' }),
        h('div', {}, h('h1', {}, 'Settings'), h('p', { class: 'subtitle' }, 'How Quillomar works on this computer.')),
      ),
      body,
      h('footer', { class: 'actions' }, status, save),
    ),
  );

  let config: AppConfig = {};
  let collect: () => AppConfig = () => config;

  const markDirty = () => {
    save.disabled = false;
    status.textContent = '';
    status.className = 'status';
  };

  const render = () => {
    const ui = obj(config.ui);
    const prefs = obj(ui.preferences);
    const logging = obj(config.logging);
    const storage = obj(obj(config.storage).settings);
    const scan = obj(storage.smartFolderScan);
    const chat = obj(storage.agentChat);
    const exec = obj(storage.agentExecution);

    const path = h('code', { class: 'path', 'data-testid': 'storage-path' }, String(config.storagePath ?? ''));
    const theme = select(String(ui.theme ?? ''), [
      ['system', 'Match the system'],
      ['light', 'Light'],
      ['dark', 'Dark'],
    ]);
    const language = h('input', { type: 'text', value: String(ui.language ?? ''), placeholder: 'en', size: 8 });
    const mode = select(String(chat.runningMessageMode ?? 'queue'), [
      ['queue', 'Wait until the current turn ends'],
      ['steer', 'Steer the running turn'],
    ]);
    const yieldSeconds = h('input', {
      type: 'number',
      min: 1,
      max: 30,
      value: String(exec.commandYieldSeconds ?? 10),
    });
    const excludeOS = toggle(scan.excludeOSMetadata !== false);
    const patterns = h('textarea', { rows: 5, spellcheck: 'false' });
    patterns.value = Array.isArray(scan.excludePatterns) ? (scan.excludePatterns as string[]).join('\n') : '';
    const reports = toggle(prefs.telemetryOff !== true);
    const autoUpdates = toggle(prefs.updatesManual !== true);
    const logEnabled = toggle(logging.enabled === true);
    const logLevel = select(String(logging.level ?? 'info'), [
      ['debug', 'Debug'],
      ['info', 'Information'],
      ['warn', 'Warnings'],
      ['error', 'Errors only'],
    ]);

    body.replaceChildren(
      section('Storage', 'Where Quillomar keeps its settings and local data.', h('div', { class: 'path-row' }, path)),
      section('Appearance', '', row('Theme', theme), row('Language', language, 'A language tag, such as en or de.')),
      section(
        'Assistant',
        '',
        row('A message sent while the assistant works', mode),
        row('Seconds a command may run before the assistant moves on', yieldSeconds, 'From 1 to 30.'),
      ),
      section(
        'Folder scanning',
        'Files that are never read when a folder is scanned.',
        row('Leave out system metadata files', excludeOS),
        h('label', { class: 'stack' }, h('span', { class: 'row-label' }, 'Patterns to leave out, one a line'), patterns),
      ),
      section(
        'Privacy and updates',
        '',
        row('Send error and usage reports', reports),
        row('Install updates automatically', autoUpdates),
      ),
      section('Logging', '', row('Keep a log', logEnabled), row('Detail', logLevel)),
    );
    body.querySelectorAll('input, select, textarea').forEach((el) => {
      el.addEventListener('input', markDirty);
      el.addEventListener('change', markDirty);
    });

    collect = () => {
      const next: AppConfig = structuredClone(config);
      delete next.storagePath;
      const nui = obj(next.ui);
      nui.theme = theme.value;
      nui.language = language.value.trim();
      const nprefs = obj(nui.preferences);
      nprefs.telemetryOff = !reports.checked;
      nprefs.updatesManual = !autoUpdates.checked;
      nui.preferences = nprefs;
      next.ui = nui;
      next.logging = { ...obj(next.logging), enabled: logEnabled.checked, level: logLevel.value };
      const nstorage = obj(next.storage);
      const ns = obj(nstorage.settings);
      ns.smartFolderScan = {
        excludeOSMetadata: excludeOS.checked,
        excludePatterns: patterns.value
          .split('\n')
          .map((p) => p.trim())
          .filter((p) => p !== ''),
      };
      ns.agentChat = { runningMessageMode: mode.value };
      ns.agentExecution = { commandYieldSeconds: Number(yieldSeconds.value) };
      nstorage.settings = ns;
      next.storage = nstorage;
      return next;
    };
  };

  const load = async () => {
    try {
      config = await runtime.call<AppConfig>('ConfigAPI', 'GetConfig');
      render();
    } catch (e) {
      body.replaceChildren(
        h('section', { class: 'card error' }, h('h2', {}, 'Settings could not be read'), h('p', {}, String((e as Error).message))),
      );
    }
  };

  save.addEventListener('click', async () => {
    save.disabled = true;
    status.textContent = 'Saving…';
    try {
      await runtime.call('ConfigAPI', 'UpdateConfig', collect());
      config = await runtime.call<AppConfig>('ConfigAPI', 'GetConfig');
      render();
      status.textContent = 'Saved.';
      status.className = 'status ok';
    } catch (e) {
      save.disabled = false;
      status.textContent = (e as Error).message;
      status.className = 'status bad';
    }
  });

  void runtime.connect().catch(() => undefined);
  void load();
}
