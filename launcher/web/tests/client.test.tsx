import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClientFooter } from '../src/client/ClientFooter';
import { footerPercent, footerText, mainButtonLook } from '../src/client/footer';
import { canStartInstall, InstallDialog, installFigures, type Inspection } from '../src/client/InstallDialog';
import { toggleRelay } from '../src/client/relay';
import { i18n, setupI18n } from '../src/i18n/i18n';
import { type ClientStateName, resetClientStore, useClientStore } from '../src/stores/client';
import { resetSettingsStore, useSettingsStore } from '../src/stores/settings';
import { resetUiStore, useUiStore } from '../src/stores/ui';
import { info } from './clientFixture';
import { type FakeShell, SETTINGS, flush, installFakeShell } from './fakeShell';

let shell: FakeShell;
const client = () => useClientStore.getState();
const toasts = () => useUiStore.getState().toasts.map((t) => [t.kind, t.text]);

beforeEach(async () => {
  setupI18n();
  await i18n.changeLanguage('en');
  resetClientStore();
  resetSettingsStore();
  resetUiStore();
  shell = installFakeShell();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('main button', () => {
  const cases: Array<[ClientStateName, boolean, boolean, string, string]> = [
    // state, checking -> disabled, label, face
    ['NotInstalled', false, false, 'INSTALL', 'is-continue'],
    ['UpdateAvailable', false, false, 'UPDATE', 'is-continue'],
    ['Downloading', false, false, 'PAUSE', 'is-cancel'],
    ['Downloading', true, false, 'PAUSE', 'is-cancel'],
    ['Paused', false, false, 'RESUME', 'is-continue'],
    ['Verifying', false, true, 'VERIFYING…', 'is-wait'],
    ['Verifying', true, true, 'CHECKING…', 'is-wait'],
    ['Ready', false, false, 'PLAY', 'is-play'],
    ['Ready', true, true, 'CHECKING…', 'is-wait'],
    ['NotInstalled', true, true, 'CHECKING…', 'is-wait'],
    ['Running', false, true, 'IN GAME', 'is-wait'],
    ['Error', false, false, 'RETRY', 'is-continue'],
  ];
  it.each(cases)('%s, checking %s: disabled %s, %s on %s', (state, checking, disabled, label, face) => {
    const look = mainButtonLook(state, checking);
    expect({ disabled: look.disabled, label: i18n.t(look.label), face: look.face }).toEqual({ disabled, label, face });
  });
});

describe('primaryAction', () => {
  // state, installed size, what the check answers -> commands sent, install dialog open
  const cases: Array<[string, ClientStateName, number, ClientStateName | null, string[], boolean]> = [
    ['nothing installed opens the dialog', 'NotInstalled', 0, null, [], true],
    ['part of a client installed starts at once', 'NotInstalled', 4096, null, ['start_update'], false],
    ['an update starts', 'UpdateAvailable', 1, null, ['start_update'], false],
    ['a download pauses', 'Downloading', 1, null, ['pause_update'], false],
    ['a pause resumes', 'Paused', 1, null, ['resume_update'], false],
    ['ready plays', 'Ready', 1, null, ['launch_game'], false],
    ['verifying does nothing', 'Verifying', 1, null, [], false],
    ['running does nothing', 'Running', 1, null, [], false],
    ['retry to nothing installed opens the dialog', 'Error', 0, 'NotInstalled', ['check_update'], true],
    ['retry to a partial client starts', 'Error', 4096, 'NotInstalled', ['check_update', 'start_update'], false],
    ['retry to an update starts', 'Error', 0, 'UpdateAvailable', ['check_update', 'start_update'], false],
    ['retry to ready does nothing more', 'Error', 0, 'Ready', ['check_update'], false],
  ];
  it.each(cases)('%s', async (_what, state, installed, checked, sent, dialog) => {
    for (const cmd of ['start_update', 'pause_update', 'resume_update', 'launch_game']) shell.on(cmd, () => null);
    if (checked) shell.on('check_update', () => info({ state: checked, installed_size: installed }));
    useClientStore.setState({ state: { state }, info: info({ state, installed_size: installed }) });
    await client().primaryAction();
    expect(shell.names()).toEqual(sent);
    expect(client().installPrompt).toBe(dialog);
  });
});

describe('action failures', () => {
  const cases: Array<[string, object, string | null, string[][]]> = [
    ['the game running toasts for 8 s and leaves the footer alone',
      { kind: 'validation', message: 'game_running', code: 'game_running' }, null,
      [['error', 'The game is running. Close it before updating the client']]],
    ['a refusal for the state shows nothing', { kind: 'invalid_state', message: 'invalid state: cannot start while Downloading' }, null, []],
    ['anything else goes to the footer', { kind: 'io', message: 'io error: not enough disk space' }, 'io error: not enough disk space', []],
  ];
  it.each(cases)('%s, and the status is read again', async (_what, error, lastError, shown) => {
    vi.useFakeTimers();
    shell.on('start_update', () => Promise.reject(error));
    shell.on('get_client_info', () => info({ state: 'UpdateAvailable', version: '2.0' }));
    useClientStore.setState({ state: { state: 'UpdateAvailable', version: '2.0' } });
    await client().start();
    expect(client().lastError).toBe(lastError);
    expect(toasts()).toEqual(shown);
    expect(shell.names()).toEqual(['start_update', 'get_client_info']);
    vi.advanceTimersByTime(7999);
    expect(toasts()).toEqual(shown);
    vi.advanceTimersByTime(1);
    expect(toasts()).toEqual([]);
  });
});

describe('client store', () => {
  it('keeps the progress through a pause and drops it for any other state', () => {
    const progress = { downloaded: 5, total: 10, speed_bps: 1, eta_s: 5, current_file: '', phase: 'download' as const };
    useClientStore.setState({ info: info({ state: 'Downloading' }) });
    client().applyProgress(progress);
    client().applyState({ state: 'Paused' });
    expect(client().progress).toBe(progress);
    expect(client().info?.state).toBe('Paused');
    client().applyState({ state: 'Error', message: 'boom' });
    expect(client().progress).toBeNull();
    expect(client().info).toMatchObject({ state: 'Error', message: 'boom', install_dir: '/games/k' });
  });

  it('syncInfo keeps the state while refresh and check take the reply\'s', async () => {
    shell.on('get_client_info', () => info({ state: 'UpdateAvailable', version: '3' }));
    shell.on('check_update', () => info({ state: 'Ready' }));
    client().applyState({ state: 'Downloading' });
    await client().syncInfo();
    expect(client().state).toEqual({ state: 'Downloading' });
    expect(client().info?.state).toBe('Downloading');
    await client().refresh();
    expect(client().state).toEqual({ state: 'UpdateAvailable', version: '3' });
    await client().check();
    expect(client().state).toEqual({ state: 'Ready' });
    expect(client().checking).toBe(false);
  });

  it('a failed read keeps the state and shows the message', async () => {
    shell.on('check_update', () => Promise.reject({ kind: 'other', message: 'updater state poisoned' }));
    client().applyState({ state: 'Ready' });
    await client().check();
    expect(client()).toMatchObject({ state: { state: 'Ready' }, checking: false, lastError: 'updater state poisoned' });
  });
});

describe('footer text', () => {
  const t = i18n.t.bind(i18n);
  const progress = (extra = {}) => ({ downloaded: 1048576, total: 4194304, speed_bps: 524288, eta_s: 6, current_file: null, phase: 'download' as const, ...extra });
  const cases: Array<[string, object]> = [
    ['Client up to date — version is up to date', { state: { state: 'Ready' } }],
    ['Checking for updates…', { state: { state: 'Ready' }, checking: true }],
    ['Checking for updates… — Press “Install” to download the client (1 GB)',
      { state: { state: 'NotInstalled' }, checking: true, info: info({ state: 'NotInstalled', local_version: null, total_size: 1073741824 }) }],
    ['Error: ', { state: { state: 'Error', message: '' } }],
    ['Error: disk full', { state: { state: 'Error', message: 'disk full' }, lastError: 'other' }],
    ['io error: x', { state: { state: 'Ready' }, lastError: 'io error: x' }],
    ['Update 2.0 available — 3 file(s) · 1.5 MB',
      { state: { state: 'UpdateAvailable', version: '2.0' }, info: info({ remote_version: '2.0', pending_files: 3, pending_size: 1572864 }) }],
    ['Downloading update 2.0 — 1 MB / 4 MB · 512 KB/s · ~6s',
      { state: { state: 'Downloading' }, info: info({ remote_version: '2.0' }), progress: progress() }],
    ['Downloading update 2.0 — 1 MB / 4 MB · 512 KB/s',
      { state: { state: 'Downloading' }, info: info({ remote_version: '2.0' }), progress: progress({ eta_s: null }) }],
    ['Downloading update 2.0 — 1 MB / 4 MB · 512 KB/s · ~6s',
      { state: { state: 'Downloading' }, checking: true, info: info({ remote_version: '2.0' }), progress: progress() }],
    ['Downloading game language — 1 MB / 4 MB · 512 KB/s · ~6s',
      { state: { state: 'Downloading' }, info: info({ game_language_partial: true }), progress: progress() }],
    ['Downloading Vulkan mode',
      { state: { state: 'Downloading' }, info: info({ optional_overlays: [{ id: 'dxvk', name: 'V', total_size: 1, switch_size: 1, available: true, wanted: true, applied: false }] }) }],
    ['Verifying files — Verified 1 MB of 4 MB', { state: { state: 'Verifying' }, progress: progress({ phase: 'verify' }) }],
    ['Game is running', { state: { state: 'Running' }, info: info({ local_version: '1.0', remote_version: '2.0' }) }],
    ['Download paused', { state: { state: 'Paused' }, progress: progress() }],
  ];
  it.each(cases)('%s', (want, input) => {
    expect(footerText(t, 'en', { info: null, progress: null, checking: false, lastError: null, ...input } as never)).toBe(want);
  });

  it('writes the speed with the language\'s unit', async () => {
    const input = { state: { state: 'Downloading' }, info: null, progress: progress({ eta_s: null }), checking: false, lastError: null } as never;
    for (const [lang, unit] of [['ru', '/с'], ['uk', '/с'], ['pl', '/s'], ['en', '/s']]) {
      await i18n.changeLanguage(lang);
      expect(footerText(i18n.t.bind(i18n), lang, input)).toMatch(new RegExp(`${unit}$`));
    }
  });

  it('fills the bar by progress, full once ready', () => {
    expect(footerPercent('Paused', progress())).toBe(25);
    expect(footerPercent('Ready', null)).toBe(100);
    expect(footerPercent('Running', null)).toBe(100);
    expect(footerPercent('NotInstalled', null)).toBe(0);
  });
});

describe('client footer', () => {
  it('shows an error state as a full red bar with its text', () => {
    useClientStore.setState({ state: { state: 'Error', message: '' } });
    const { container } = render(<ClientFooter />);
    expect(screen.getByTestId('footer-text').textContent).toBe('Error: ');
    expect(screen.getByTestId('footer-text').className).toContain('is-error');
    const fill = container.querySelector('.wg-progress-fill') as HTMLElement;
    expect(fill.className).toContain('is-error');
    expect(fill.style.width).toBe('100%');
    expect(screen.getByTestId('footer-stats').textContent).toBe('');
  });

  it('moves the bar while a file check has no total and shows 0 %', () => {
    useClientStore.setState({ state: { state: 'Verifying' }, progress: { downloaded: 0, total: 0, speed_bps: 0, eta_s: null, current_file: null, phase: 'verify' } });
    const { container } = render(<ClientFooter />);
    expect(container.querySelector('.wg-progress-fill')?.className).toContain('is-indeterminate');
    expect(screen.getByTestId('footer-stats').textContent).toBe('0%');
  });

  it('offers the relay switch only when the server has one', () => {
    useUiStore.setState({ serverChecked: true, server: { online: true, players: 1200, in_battle: 3, registration_open: true, login_address: null, version: null, relay: null }, ping: 40 });
    render(<ClientFooter />);
    expect(screen.queryByTestId('relay-switch')).toBeNull();
    expect(screen.getByTestId('server-line').textContent).toBe('Server online · Players online: 1,200 · In battle: 3 · Ping: 40 ms');
    act(() => useUiStore.setState({ server: { ...useUiStore.getState().server!, relay: { name: 'NL-1', login_address: 'x:1', voice_host: null } } }));
    act(() => useSettingsStore.setState({ settings: { ...SETTINGS, use_relay: true } }));
    expect(screen.getByTestId('relay-switch').textContent).toBe('Relay (NL-1)');
    expect(screen.getByTestId('server-line').textContent).toContain('Ping: 40 ms (via relay)');
  });
});

describe('relay switch', () => {
  beforeEach(() => {
    useSettingsStore.setState({ settings: { ...SETTINGS, language: 'en' } });
    shell.on('app_set_language', () => null);
    shell.on('measure_ping', () => 12);
  });
  const cases: Array<[string, ClientStateName, unknown, string[][], number | null]> = [
    ['while idle says saved and measures again', 'Ready', null, [['success', 'Settings saved']], 12],
    ['while the game runs says when it applies', 'Running', null, [['info', 'The change will apply the next time you start the game']], 12],
    ['a refused save toasts its message', 'Ready', { kind: 'io', message: 'io error: store: full' }, [['error', 'io error: store: full']], null],
  ];
  it.each(cases)('%s', async (_what, state, failure, shown, ping) => {
    shell.on('set_settings', (a) => (failure ? Promise.reject(failure) : (a as { settings: object }).settings));
    useClientStore.setState({ state: { state } });
    await toggleRelay(true);
    await flush();
    expect(toasts()).toEqual(shown);
    expect(useUiStore.getState().ping).toBe(ping);
    expect(useSettingsStore.getState().settings?.use_relay).toBe(failure === null);
  });

  it('does nothing for the value it already has', async () => {
    await toggleRelay(false);
    expect(shell.calls).toEqual([]);
  });
});

describe('install dialog', () => {
  const GiB = 1073741824;
  const MARGIN = 536870912;
  const inspection = (extra: Partial<Inspection> = {}): Inspection => ({ path: '/g', absolute: true, has_client: false, free_bytes: 20 * GiB, drive: 'C:', ...extra });
  const cases: Array<[string, Inspection | null, number, boolean, boolean]> = [
    // inspection, client size -> no space, can start
    ['plenty of room', inspection(), 10 * GiB, false, true],
    ['exactly the size plus 512 MiB is enough', inspection({ free_bytes: 10 * GiB + MARGIN }), 10 * GiB, false, true],
    ['one byte less is not', inspection({ free_bytes: 10 * GiB + MARGIN - 1 }), 10 * GiB, true, false],
    ['a folder with a client never lacks room', inspection({ has_client: true, free_bytes: 1 }), 10 * GiB, false, true],
    ['unknown free space', inspection({ free_bytes: null }), 10 * GiB, false, true],
    ['unknown client size', inspection({ free_bytes: 1 }), 0, false, true],
    ['a relative folder cannot start', inspection({ absolute: false }), 10 * GiB, false, false],
    ['no inspection yet', null, 10 * GiB, false, false],
  ];
  it.each(cases)('%s', (_what, found, size, noSpace, start) => {
    const figures = installFigures(info({ total_size: size }), found);
    expect(figures.noSpace).toBe(noSpace);
    expect(canStartInstall(found, figures, false)).toBe(start);
  });

  function openWith(folder: string) {
    useSettingsStore.setState({ settings: { ...SETTINGS, install_dir: folder } });
    useClientStore.setState({ info: info({ state: 'NotInstalled', total_size: 10 * GiB }), installPrompt: true, state: { state: 'NotInstalled' } });
  }

  it('drops an inspection that answers after the folder changed', async () => {
    const answers = new Map<string, (v: Inspection) => void>();
    shell.on('inspect_install_dir', (a) => new Promise((r) => answers.set(a.path as string, r)));
    shell.on('pick_install_dir', () => '/other');
    openWith('/first');
    render(<InstallDialog />);
    await act(flush);
    fireEvent.click(screen.getByRole('button', { name: /Change/ }));
    await act(flush);
    expect([...answers.keys()]).toEqual(['/first', '/other']);
    await act(async () => answers.get('/other')!(inspection({ path: '/other', free_bytes: 40 * GiB, drive: 'D:' })));
    await act(async () => answers.get('/first')!(inspection({ path: '/first', free_bytes: 1, drive: 'C:' })));
    expect(screen.getByTestId('install-size').textContent).toBe('Needs 10 GB · 40 GB free on drive D:');
    expect(screen.queryByText(/Not enough space/)).toBeNull();
    expect(screen.getByRole('button', { name: 'Install' })).toHaveProperty('disabled', false);
  });

  it('empties the inspection and disables Install while another folder is looked at', async () => {
    shell.on('inspect_install_dir', (a) => (a.path === '/first' ? inspection() : new Promise(() => {})));
    shell.on('pick_install_dir', () => '/other');
    openWith('/first');
    render(<InstallDialog />);
    await act(flush);
    expect(screen.getByRole('button', { name: 'Install' })).toHaveProperty('disabled', false);
    fireEvent.click(screen.getByRole('button', { name: /Change/ }));
    await act(flush);
    expect(screen.getByRole('button', { name: 'Install' })).toHaveProperty('disabled', true);
    expect(screen.getByTestId('install-size').textContent).toBe('Needs 10 GB');
  });

  it('says when a folder is too small or already holds a client', async () => {
    shell.on('inspect_install_dir', () => inspection({ free_bytes: GiB }));
    openWith('/first');
    render(<InstallDialog />);
    await act(flush);
    expect(screen.getByText('Not enough space on drive C:. Choose another folder.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Install' })).toHaveProperty('disabled', true);
  });

  it('starts without a save when the folder is the stored one, after one when it changed', async () => {
    shell.on('inspect_install_dir', () => inspection());
    shell.on('pick_install_dir', () => '/picked');
    shell.on('set_settings', (a) => (a as { settings: object }).settings);
    shell.on('app_set_language', () => null);
    shell.on('start_update', () => null);
    openWith('/first');
    render(<InstallDialog />);
    await act(flush);
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    await act(flush);
    expect(shell.names().filter((n) => n !== 'inspect_install_dir')).toEqual(['start_update']);
    expect(client().installPrompt).toBe(false);

    shell.calls.length = 0;
    act(() => client().setInstallPrompt(true));
    await act(flush);
    fireEvent.click(screen.getByRole('button', { name: /Change/ }));
    await act(flush);
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    await act(flush);
    expect(shell.names().filter((n) => n !== 'inspect_install_dir')).toEqual(['pick_install_dir', 'set_settings', 'app_set_language', 'start_update']);
    expect(shell.calls.find((c) => c.cmd === 'set_settings')?.args).toMatchObject({ settings: { install_dir: '/picked' } });
  });

  it('stays open with the chosen folder when the folder cannot be saved', async () => {
    shell.on('inspect_install_dir', () => inspection());
    shell.on('pick_install_dir', () => '/picked');
    shell.on('set_settings', () => Promise.reject({ kind: 'invalid_state', message: 'invalid state: cannot change install dir while busy' }));
    openWith('/first');
    render(<InstallDialog />);
    await act(flush);
    fireEvent.click(screen.getByRole('button', { name: /Change/ }));
    await act(flush);
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    await act(flush);
    expect(toasts()).toEqual([['error', 'Error: invalid state: cannot change install dir while busy']]);
    expect(screen.getByTestId('install-folder').textContent).toBe('/picked');
    expect(shell.names()).not.toContain('start_update');
  });
});

describe('transition toasts', () => {
  const cases: Array<[string, string | null, string, string]> = [
    // pending switch, language applied after the download -> toast, switch afterwards
    ['the pending language arrived', 'ru', 'ru', 'Game language switched'],
    ['another language is applied', 'ru', 'en', 'Client is ready'],
    ['no switch pending', null, 'ru', 'Client is ready'],
  ];
  it.each(cases)('%s', async (_what, pending, applied, text) => {
    const { followClientState } = await import('../src/ui/MainArea');
    shell.on('get_client_info', () => info({ game_language_applied: applied }));
    useClientStore.setState({ state: { state: 'Downloading' }, languageSwitch: pending });
    const stop = followClientState();
    client().applyState({ state: 'Ready' });
    await flush();
    expect(toasts()).toEqual([['success', text]]);
    expect(client().languageSwitch).toBe(text === 'Game language switched' ? null : pending);
    stop();
  });
});

describe('status pictures', () => {
  it('are 32 by 32 GIFs, one per kind of state', async () => {
    const { STATUS_ICONS } = await import('../src/client/statusIcons');
    expect(Object.keys(STATUS_ICONS).sort()).toEqual(['download', 'error', 'idle', 'ready', 'verify']);
    for (const url of Object.values(STATUS_ICONS)) {
      const bytes = Uint8Array.from(atob(url.replace('data:image/gif;base64,', '')), (c) => c.charCodeAt(0));
      expect(String.fromCharCode(...bytes.slice(0, 6))).toBe('GIF89a');
      expect([bytes[6] | (bytes[7] << 8), bytes[8] | (bytes[9] << 8)]).toEqual([32, 32]);
      expect(bytes.at(-1)).toBe(0x3b);
    }
  });
});
