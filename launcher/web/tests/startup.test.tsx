import { act, cleanup, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { SUBSCRIPTIONS, subscribeAll } from '../src/bridge/events';
import { setupI18n } from '../src/i18n/i18n';
import { playedSeconds, resetAuthStore, useAuthStore } from '../src/stores/auth';
import { useClientStore } from '../src/stores/client';
import { resetSettingsStore } from '../src/stores/settings';
import { useUiStore } from '../src/stores/ui';
import { APP_INFO, type FakeShell, SETTINGS, flush, installFakeShell, setLanguages } from './fakeShell';
// Imported up front: loading the whole page inside a test's time ran out on a loaded machine.
import { App } from '../src/App';
import { beginPage } from '../src/startup';

let shell: FakeShell;
beforeEach(() => {
  setupI18n();
  resetAuthStore();
  resetSettingsStore();
  shell = installFakeShell();
  shell.on('get_client_info', () => ({ state: 'Ready' }));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('event subscriptions', () => {
  it('subscribe to the eight events and fetch the client info after them', async () => {
    const subs = subscribeAll();
    await subs.ready;
    expect(shell.listened).toEqual(SUBSCRIPTIONS.map(([e]) => e));
    expect(shell.listened).toHaveLength(8);
    expect(shell.names()).toEqual(['get_client_info']);
    subs.stop();
    expect(shell.unlistened.sort()).toEqual([...shell.listened].sort());
  });

  it('feed their stores', async () => {
    const subs = subscribeAll(() => {});
    await subs.ready;
    shell.emit('update://state', { state: 'Downloading' });
    shell.emit('game://session', { seconds: 70, total_seconds: 4000 });
    shell.emit('server://status', { online: true, players: 5 });
    shell.emit('game://dxvk-failed', { code: 1, duration_s: 3 });
    shell.emit('update://available', { version: '1.2', size: 1536 });
    expect(useClientStore.getState().state).toEqual({ state: 'Downloading' });
    expect(useAuthStore.getState().localPlaySeconds).toBe(4000);
    expect(useUiStore.getState().server).toEqual({ online: true, players: 5 });
    expect(useUiStore.getState().vulkanFailed).toBe(true);
    expect(useUiStore.getState().toasts.map((t) => t.kind)).toEqual(['info']);
    expect(useUiStore.getState().toasts[0].text).toContain('1.2');
    subs.stop();
  });

  it('keep the others when one fails, retry it once and still fetch the client info', async () => {
    shell.failListen.set('server://status', 1);
    shell.failListen.set('game://session', 2);
    const subs = subscribeAll();
    await subs.ready;
    expect(shell.listened).toContain('server://status');
    expect(shell.listened).not.toContain('game://session');
    expect(shell.listened).toHaveLength(7);
    expect(console.warn).toHaveBeenCalledTimes(3);
    expect(shell.names()).toEqual(['get_client_info']);
    subs.stop();
    expect(shell.unlistened).toHaveLength(7);
  });

  it('end every subscription and skip the client info when stopped before they stand', async () => {
    const subs = subscribeAll();
    subs.stop();
    await subs.ready;
    expect(shell.unlistened.sort()).toEqual([...shell.listened].sort());
    expect(shell.names()).toEqual([]);
  });
});

describe('auth store', () => {
  const auth = () => useAuthStore.getState();

  it.each([
    [{ user: { nickname: 'A' }, offline: true }, 'authed', true],
    [{ user: null, offline: true }, 'guest', true],
    [{ user: null, offline: false }, 'guest', false],
  ])('bootstrap with %j', async (answer, status, offline) => {
    shell.on('get_me', () => answer);
    await auth().bootstrap();
    expect(auth().status).toBe(status);
    expect(auth().offline).toBe(offline);
    expect(auth().error).toBeNull();
  });

  it('bootstrap failure ends as guest with the error kept', async () => {
    shell.on('get_me', () => Promise.reject({ kind: 'keyring', message: 'credential storage error: locked' }));
    await auth().bootstrap();
    expect(auth().status).toBe('guest');
    expect(auth().error?.kind).toBe('keyring');
  });

  it('login and register keep the failure and leave the status', async () => {
    useAuthStore.setState({ status: 'guest' });
    shell.on('login', () => Promise.reject({ kind: 'api', message: 'no', code: 'invalid_credentials' }));
    await expect(auth().login('a', 'b')).resolves.toBe(false);
    expect(auth()).toMatchObject({ status: 'guest', busy: false, error: { code: 'invalid_credentials' } });
    shell.on('register', () => ({ nickname: 'N' }));
    await expect(auth().register('N', 'a', 'b')).resolves.toBe(true);
    expect(auth()).toMatchObject({ status: 'authed', busy: false, offline: false, user: { nickname: 'N' } });
  });

  it('logout always ends as guest and keeps a failure from the view', async () => {
    useAuthStore.setState({ status: 'authed', user: { nickname: 'N' }, offline: true });
    shell.on('logout', () => Promise.reject({ kind: 'network', message: 'network error: x' }));
    await expect(auth().logout()).resolves.toBeUndefined();
    expect(auth()).toMatchObject({ status: 'guest', user: null, offline: false, error: null });
    expect(shell.calls.at(-1)).toEqual({ cmd: 'logout', args: { all: false } });
  });

  it('counts the larger play time and ignores a failed load', async () => {
    expect(playedSeconds({ user: { play_time_seconds: null }, localPlaySeconds: 120 })).toBe(120);
    expect(playedSeconds({ user: { play_time_seconds: 3600 }, localPlaySeconds: 120 })).toBe(3600);
    shell.on('get_play_time', () => ({ local_seconds: 50 }));
    await auth().loadPlayTime();
    shell.on('get_play_time', () => Promise.reject('x'));
    await auth().loadPlayTime();
    expect(auth().localPlaySeconds).toBe(50);
  });
});

describe('start-up', () => {
  it('shows the window only after settings, app info and get_me, then reports the start', async () => {
    setLanguages(['en-US']);
    let answerMe!: (v: unknown) => void;
    shell.on('get_settings', () => ({ ...SETTINGS, language: 'auto' }));
    shell.on('get_app_info', () => APP_INFO);
    shell.on('app_set_language', () => null);
    shell.on('get_me', () => new Promise((r) => (answerMe = r)));
    shell.on('plugin:window|show', () => Promise.reject('not allowed'));
    shell.on('report_start', () => null);
    render(<App />);
    await act(flush);
    expect(shell.names()).not.toContain('plugin:window|show');
    await act(async () => answerMe({ user: null, offline: false }));
    await act(flush);
    const names = shell.names();
    const show = names.indexOf('plugin:window|show');
    expect(show).toBeGreaterThan(names.indexOf('get_me'));
    expect(show).toBeGreaterThan(names.indexOf('get_settings'));
    expect(show).toBeGreaterThan(names.indexOf('get_app_info'));
    expect(names.indexOf('report_start')).toBeGreaterThan(show);
    expect(screen.getByText('SIGN IN', { selector: 'button' })).toBeTruthy();
    expect(document.documentElement.lang).toBe('en');
  });

  it('begun before the first render, follows each event once and ends them with the page', async () => {
    cleanup(); // the page of the test before
    beginPage();
    const { unmount } = render(<App />);
    await act(flush);
    expect([...shell.listened].sort()).toEqual(SUBSCRIPTIONS.map(([e]) => e).sort());
    unmount();
    expect([...shell.unlistened].sort()).toEqual([...shell.listened].sort());
  });
});

describe('page start', () => {
  it("asks the backend before React's renderer and the views are evaluated", async () => {
    cleanup();
    // The shell's own bridge object, on a fresh copy of the page's modules: every call stays
    // unanswered, so the start-up road waits where it is.
    const sent: string[] = [];
    window.__KRVN__ = {
      invoke: (cmd) => (sent.push(cmd), new Promise(() => {})),
      listen: async (event) => (sent.push(`listen ${event}`), () => {}),
    };
    let sentBeforeRenderer: string[] | null = null;
    vi.resetModules();
    vi.doMock('react-dom/client', async (original) => {
      sentBeforeRenderer = [...sent];
      return original();
    });
    document.body.innerHTML = '<div id="root"></div>';
    try {
      await import('../src/main');
      expect(sentBeforeRenderer).toEqual(
        expect.arrayContaining([
          ...SUBSCRIPTIONS.map(([event]) => `listen ${event}`),
          'get_settings',
          'get_app_info',
          'get_me',
        ]),
      );
    } finally {
      vi.doUnmock('react-dom/client');
      delete window.__KRVN__;
      document.body.innerHTML = '';
    }
  });
});
