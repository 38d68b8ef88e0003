import { beforeEach, describe, expect, it } from 'vitest';
import { i18n, setupI18n } from '../src/i18n/i18n';
import { resetSettingsStore, useSettingsStore } from '../src/stores/settings';
import { APP_INFO, type FakeShell, SETTINGS, flush, installFakeShell, setLanguages } from './fakeShell';

const store = () => useSettingsStore.getState();
let shell: FakeShell;
let stored: typeof SETTINGS;

beforeEach(() => {
  setupI18n();
  resetSettingsStore();
  setLanguages(['en-US']);
  shell = installFakeShell();
  stored = { ...SETTINGS };
  shell.on('get_settings', () => ({ ...stored }));
  shell.on('get_app_info', () => APP_INFO);
  shell.on('app_set_language', () => null);
  shell.on('set_settings', (args) => {
    stored = { ...(args.settings as typeof SETTINGS) };
    return { ...stored };
  });
});

const sent = () => shell.calls.filter((c) => c.cmd === 'set_settings').map((c) => c.args.settings);
const languagesSent = () => shell.calls.filter((c) => c.cmd === 'app_set_language').map((c) => c.args.lang);

describe('load', () => {
  it('takes settings and app info together and applies the language', async () => {
    await store().load();
    expect(store().settings).toEqual(SETTINGS);
    expect(store().appInfo).toEqual(APP_INFO);
    expect(i18n.language).toBe('ru');
    expect(languagesSent()).toEqual(['ru']);
  });

  it('keeps the first failure and never fails itself', async () => {
    shell.on('get_app_info', () => Promise.reject({ kind: 'io', message: 'io error: store: locked' }));
    await expect(store().load()).resolves.toBeUndefined();
    expect(store().settings).toBeNull();
    expect(store().error).toEqual({ kind: 'io', message: 'io error: store: locked' });
  });
});

describe('save', () => {
  it('sends nothing before the first load', async () => {
    await expect(store().save({ use_relay: true })).resolves.toBe(false);
    expect(shell.names()).toEqual([]);
  });

  it('loads again after a failed load instead of staying disabled', async () => {
    let failing = true;
    shell.on('get_settings', () => (failing ? Promise.reject('Command get_settings not found') : { ...stored }));
    await store().load();
    expect(store().error?.message).toBe('Command get_settings not found');
    failing = false;
    await expect(store().save({ use_relay: true })).resolves.toBe(true);
    expect(sent()).toEqual([{ ...SETTINGS, use_relay: true }]);
  });

  it('ensureLoaded loads only when nothing is loaded', async () => {
    await store().ensureLoaded();
    await store().ensureLoaded();
    expect(shell.names().filter((n) => n === 'get_settings')).toHaveLength(1);
  });

  it('with an empty patch sends the unchanged record and the language again', async () => {
    await store().load();
    await expect(store().save({})).resolves.toBe(true);
    expect(sent()).toEqual([SETTINGS]);
    expect(languagesSent()).toEqual(['ru', 'ru']);
  });

  it('runs back-to-back saves in order, each on the previous reply', async () => {
    await store().load();
    shell.on('set_settings', async (args) => {
      await flush();
      stored = { ...(args.settings as typeof SETTINGS), download_threads: 8 };
      return { ...stored };
    });
    const first = store().save({ use_relay: true });
    const second = store().save({ minimize_on_launch: false });
    expect(store().saving).toBe(false); // nothing runs before the chain gets to it
    await expect(Promise.all([first, second])).resolves.toEqual([true, true]);
    expect(sent()).toEqual([
      { ...SETTINGS, use_relay: true },
      { ...SETTINGS, use_relay: true, download_threads: 8, minimize_on_launch: false },
    ]);
    expect(store().saving).toBe(false);
  });

  it('does not let a plain failure block the next save, which merges into the kept record', async () => {
    await store().load();
    const refusal = { kind: 'validation', message: 'vulkan_missing', code: 'vulkan_missing' };
    let calls = 0;
    shell.on('set_settings', (args) => (++calls === 1 ? Promise.reject(refusal) : { ...(args.settings as object) }));
    const first = store().save({ vulkan_dxvk: true });
    const second = store().save({ use_relay: true });
    expect(await first).toBe(false);
    expect(await second).toBe(true);
    expect(sent()[1]).toEqual({ ...SETTINGS, use_relay: true });
    expect(shell.names().filter((n) => n === 'get_settings')).toHaveLength(1);
    expect(store().error).toBeNull(); // cleared when the second save started
  });

  it.each(['game_running', 'game_language_busy', 'overlay_busy'])(
    'takes over what the backend stored after a %s refusal', async (code) => {
      await store().load();
      const held = { ...SETTINGS, use_relay: true, game_language: 'ru' };
      const refusal = { kind: 'validation', message: code, code };
      shell.on('set_settings', () => Promise.reject(refusal));
      shell.on('get_settings', () => held);
      await expect(store().save({ use_relay: true, game_language: 'en' })).resolves.toBe(false);
      expect(store().error).toEqual(refusal);
      expect(store().settings).toEqual(held);
      expect(store().saving).toBe(false);
    },
  );

  it('keeps its record when the re-read after a busy refusal fails too', async () => {
    await store().load();
    shell.on('set_settings', () => Promise.reject({ kind: 'validation', message: 'game_running', code: 'game_running' }));
    shell.on('get_settings', () => Promise.reject('gone'));
    await expect(store().save({ use_relay: true })).resolves.toBe(false);
    expect(store().settings).toEqual(SETTINGS);
    expect(store().error?.code).toBe('game_running');
  });

  it('never sends "auto" to the backend', async () => {
    stored = { ...SETTINGS, language: 'auto' };
    await store().load();
    await store().save({ language: 'auto' });
    expect(languagesSent()).toEqual(['en', 'en']);
    expect(i18n.language).toBe('en');
  });

  it('is saving only while its command runs', async () => {
    await store().load();
    let release!: () => void;
    shell.on('set_settings', (args) => new Promise((r) => (release = () => r(args.settings))));
    const pending = store().save({ use_relay: true });
    await flush();
    expect(store().saving).toBe(true);
    release();
    await pending;
    expect(store().saving).toBe(false);
  });
});
