import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setupI18n } from '../src/i18n/i18n';
import { resetAuthStore, useAuthStore } from '../src/stores/auth';
import { resetClientStore, useClientStore } from '../src/stores/client';
import { OFFLINE_STATUS, resetUiStore, useUiStore } from '../src/stores/ui';
import { TitleBar, AppHeader } from '../src/ui/Frame';
import { followClientState, transitionToasts } from '../src/ui/MainArea';
import { NewsDialog, ToastList } from '../src/ui/Overlays';
import { APP_INFO, type FakeShell, SETTINGS, flush, installFakeShell } from './fakeShell';
import { resetSettingsStore, useSettingsStore } from '../src/stores/settings';
import { turnVulkanOff, VulkanFailedBanner } from '../src/ui/VulkanFailedBanner';

let shell: FakeShell;
const ui = () => useUiStore.getState();

beforeEach(async () => {
  setupI18n();
  const { i18n } = await import('../src/i18n/i18n');
  await i18n.changeLanguage('en');
  resetUiStore();
  resetAuthStore();
  resetClientStore();
  shell = installFakeShell();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('toasts', () => {
  it('show one toast for a repeated report, gone 4 s after the last', () => {
    vi.useFakeTimers();
    ui().toast('Boom', 'error');
    vi.advanceTimersByTime(1500);
    ui().toast('Boom', 'error');
    vi.advanceTimersByTime(1500);
    ui().toast('Boom', 'error');
    expect(ui().toasts).toMatchObject([{ kind: 'error', text: 'Boom' }]);
    vi.advanceTimersByTime(3999);
    expect(ui().toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(ui().toasts).toEqual([]);
  });

  it('keep the same text of another kind apart and honour the duration asked for', () => {
    vi.useFakeTimers();
    ui().toast('Same');
    ui().toast('Same', 'error', 8000);
    expect(ui().toasts.map((t) => t.kind)).toEqual(['info', 'error']);
    vi.advanceTimersByTime(4000);
    expect(ui().toasts.map((t) => t.kind)).toEqual(['error']);
    vi.advanceTimersByTime(4000);
    expect(ui().toasts).toEqual([]);
  });

  it('go when closed by hand, and their timer with them', () => {
    vi.useFakeTimers();
    render(<ToastList />);
    act(() => ui().toast('Hello', 'success'));
    const first = ui().toasts[0].id;
    fireEvent.click(screen.getByLabelText('Close'));
    expect(ui().toasts).toEqual([]);
    act(() => ui().toast('Hello', 'success'));
    expect(ui().toasts[0].id).toBe(first + 1);
    vi.advanceTimersByTime(4000);
    expect(ui().toasts).toEqual([]);
  });

  it('render a server text as text', () => {
    render(<ToastList />);
    act(() => ui().toast('<b>bold</b>', 'error'));
    expect(screen.getByText('<b>bold</b>')).toBeTruthy();
    expect(document.querySelector('.toast b')).toBeNull();
  });
});

describe('server status', () => {
  type Reply = () => unknown;
  it.each<[string, Reply, Reply, object, number | null]>([
    ['both answer', () => ({ online: true, players: 3 }), () => 42, { online: true, players: 3 }, 42],
    ['the status fails', () => Promise.reject('down'), () => 42, OFFLINE_STATUS, 42],
    ['the ping fails', () => ({ online: true }), () => Promise.reject('x'), { online: true }, null],
  ])('pollServer when %s', async (_what, status, ping, server, wantPing) => {
    shell.on('fetch_status', status);
    shell.on('measure_ping', ping);
    await ui().pollServer();
    expect(ui()).toMatchObject({ server, ping: wantPing, serverChecked: true });
  });

  it('shows nothing in the caption before the first answer, then online or offline', async () => {
    render(<TitleBar />);
    const status = screen.getByTestId('caption-status');
    expect(status.textContent).toBe('');
    act(() => ui().setServer({ ...OFFLINE_STATUS, online: true }));
    expect(status.textContent).toBe('- Online');
    shell.on('fetch_status', () => Promise.reject('down'));
    shell.on('measure_ping', () => 1);
    await act(() => ui().pollServer());
    expect(status.textContent).toBe('- Offline');
  });
});

describe('frame by session', () => {
  it('a guest gets no tabs, nickname or settings button, and keeps Support', () => {
    useAuthStore.setState({ status: 'guest' });
    render(<><TitleBar /><AppHeader /></>);
    expect(document.querySelectorAll('.nav-link')).toHaveLength(1);
    expect(screen.getByText('Support')).toBeTruthy();
    expect(document.querySelector('.sysbtn-opt')).toBeNull();
    expect(screen.queryByTestId('nav-player')).toBeNull();
  });

  it('a signed-in player gets the six tabs, the time played and the settings button', () => {
    useAuthStore.setState({ status: 'authed', user: { nickname: 'Tanker', play_time_seconds: 60 }, localPlaySeconds: 7200 });
    render(<><TitleBar /><AppHeader /></>);
    const links = [...document.querySelectorAll('.nav-link')].map((a) => a.textContent);
    expect(links).toEqual(['News', 'Account', 'Friends', 'Mods', 'Updates', 'Settings', 'Support']);
    expect(screen.getByTestId('nav-player').textContent).toMatch(/^Tanker · .*2/);
    fireEvent.click(screen.getByText('Mods'));
    expect(ui().view).toBe('mods');
    fireEvent.click(document.querySelector('.sysbtn-opt')!);
    expect(ui().view).toBe('settings');
  });

  it('Support opens the link without changing the view, and a failure stays silent', async () => {
    shell.on('plugin:opener|open_url', () => Promise.reject('Not allowed to open url x'));
    render(<AppHeader />);
    fireEvent.click(screen.getByText('Support'));
    await act(flush);
    expect(shell.calls.map((c) => c.cmd)).toEqual(['plugin:opener|open_url']);
    expect(ui().view).toBe('news');
  });
});

describe('client transitions', () => {
  const cases: Array<[string, string | null, object, boolean, string | null]> = [
    ['download finished', 'Downloading', { state: 'Ready' }, true, null],
    ['check finished', 'Verifying', { state: 'Ready' }, true, null],
    ['resumed to ready', 'Paused', { state: 'Ready' }, false, null],
    ['game ended', 'Running', { state: 'Ready' }, false, null],
    ['failure', 'Downloading', { state: 'Error', message: 'disk full' }, false, 'disk full'],
    ['failure without text', 'Ready', { state: 'Error' }, false, ''],
  ];
  it.each(cases)('%s', (_what, previous, next, ready, error) => {
    expect(transitionToasts(previous as never, next as never)).toEqual({ ready, error });
  });

  it('toast once per change, the ready one after the client info and the error at once', async () => {
    let answer!: (v: unknown) => void;
    shell.on('get_client_info', () => new Promise((r) => (answer = r)));
    useClientStore.getState().applyState({ state: 'Downloading' });
    const stop = followClientState();
    useClientStore.getState().applyState({ state: 'Downloading' });
    useClientStore.getState().applyState({ state: 'Ready' });
    expect(ui().toasts).toEqual([]);
    answer({ state: 'Ready' });
    await flush();
    expect(ui().toasts.map((t) => t.text)).toEqual(['Client is ready']);
    useClientStore.getState().applyState({ state: 'Running' });
    useClientStore.getState().applyState({ state: 'Ready' });
    useClientStore.getState().applyState({ state: 'Error', message: 'lost' });
    expect(ui().toasts.map((t) => t.text)).toEqual(['Client is ready', 'Error: lost']);
    expect(shell.calls.filter((c) => c.cmd === 'get_client_info')).toHaveLength(4);
    stop();
  });

  it('the client info keeps the state the events set', async () => {
    useClientStore.getState().applyState({ state: 'Downloading' });
    shell.on('get_client_info', () => ({ state: 'Paused', version: '1' }));
    await useClientStore.getState().syncInfo();
    expect(useClientStore.getState().state).toEqual({ state: 'Downloading' });
  });
});

describe('news dialog', () => {
  const item = {
    id: 1, tag: 'НОВОСТИ', title: '<i>Title</i>', excerpt: 'short', body: 'one\nline\n\n\ntwo',
    body_url: null, image_url: null, published_at: 'soon', pinned: true,
  };

  it('shows the body in paragraphs, labels a pinned item and closes with Escape only while open', () => {
    render(<NewsDialog />);
    fireEvent.keyDown(window, { key: 'Escape' });
    act(() => ui().showNews(item));
    const paragraphs = [...document.querySelectorAll('.news-dialog-text p')].map((p) => p.textContent);
    expect(paragraphs).toEqual(['one\nline', 'two']);
    expect(screen.getByText('PINNED')).toBeTruthy();
    expect(screen.getByText('soon')).toBeTruthy();
    expect(screen.getByText('<i>Title</i>')).toBeTruthy();
    fireEvent.click(screen.getByRole('dialog'));
    expect(ui().openNews).not.toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(ui().openNews).toBeNull();
  });

  it.each([
    ['an empty body shows no text', { body: '' }, []],
    ['a missing body shows the excerpt', { body: null }, ['short']],
  ])('%s', (_what, patch, want) => {
    render(<NewsDialog />);
    act(() => ui().showNews({ ...item, ...patch }));
    expect([...document.querySelectorAll('.news-dialog-text p')].map((p) => p.textContent)).toEqual(want);
    fireEvent.click(screen.getByTestId('news-dialog'));
    expect(ui().openNews).toBeNull();
  });
});

describe('Vulkan notice', () => {
  const vulkan = (on: boolean) =>
    useSettingsStore.setState({ settings: { ...SETTINGS, language: 'en', vulkan_dxvk: on }, appInfo: APP_INFO });

  beforeEach(() => resetSettingsStore());

  it('stays hidden while Vulkan is already off, and comes back on the next failure after Hide', () => {
    vulkan(false);
    render(<VulkanFailedBanner />);
    act(() => ui().setVulkanFailed(true));
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => vulkan(true));
    expect(screen.getByRole('alert')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Hide'));
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => ui().setVulkanFailed(true));
    expect(screen.getByRole('alert')).toBeTruthy();
  });

  it('turning it off while the game runs keeps the notice and says when it applies, for 6 s', async () => {
    vulkan(true);
    ui().setVulkanFailed(true);
    shell.on('set_settings', () => Promise.reject({ kind: 'invalid_state', message: 'game is running', code: 'game_running' }));
    shell.on('get_settings', () => ({ ...SETTINGS, language: 'en', vulkan_dxvk: true }));
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await turnVulkanOff();
    expect(ui().vulkanFailed).toBe(true);
    expect(ui().toasts).toMatchObject([{ kind: 'info', text: 'The change will apply after you exit the game' }]);
    vi.advanceTimersByTime(5999);
    expect(ui().toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(ui().toasts).toHaveLength(0);
  });

  it('turning it off saves the setting, hides the notice and refreshes the client info', async () => {
    vulkan(true);
    ui().setVulkanFailed(true);
    shell.on('set_settings', (args) => (args as { settings: object }).settings);
    shell.on('get_client_info', () => ({ state: 'Ready' }));
    await turnVulkanOff();
    expect(shell.calls.find((c) => c.cmd === 'set_settings')?.args).toMatchObject({ settings: { vulkan_dxvk: false } });
    expect(ui().vulkanFailed).toBe(false);
    expect(shell.names().at(-1)).toBe('get_client_info');
    expect(ui().toasts).toMatchObject([{ kind: 'success', text: 'Vulkan mode is off' }]);
  });
});
