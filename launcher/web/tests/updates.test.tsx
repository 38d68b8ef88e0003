import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { i18n, setupI18n } from '../src/i18n/i18n';
import { type ClientStateName, resetClientStore, useClientStore } from '../src/stores/client';
import { type LauncherUpdateInfo, resetLauncherUpdateStore, useLauncherUpdateStore } from '../src/stores/launcherUpdate';
import { resetUiStore, useUiStore } from '../src/stores/ui';
import { LauncherUpdateBanner, RequiredUpdateDialog } from '../src/updates/LauncherPrompts';
import { NewsDialog } from '../src/ui/Overlays';
import { UpdatesScreen, updatesFigures } from '../src/updates/UpdatesScreen';
import { info } from './clientFixture';
import { type FakeShell, flush, installFakeShell } from './fakeShell';

let shell: FakeShell;
const store = () => useLauncherUpdateStore.getState();
const toasts = () => useUiStore.getState().toasts.map((t) => [t.kind, t.text]);

const facts = (extra: Partial<LauncherUpdateInfo> = {}): LauncherUpdateInfo => ({
  current: '0.1.25', available: true, version: '0.1.26', notes: 'Fixes.\nMore fixes.', pub_date: null, size: 8388608,
  mandatory: false, min_version: null, must_update: false, ...extra,
});

beforeEach(async () => {
  setupI18n();
  await i18n.changeLanguage('en');
  resetClientStore();
  resetLauncherUpdateStore();
  resetUiStore();
  shell = installFakeShell();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('launcher update store', () => {
  it('keeps the facts through a failed check and clears the error on the next event', async () => {
    shell.on('check_launcher_update', () => facts());
    await store().check();
    shell.on('check_launcher_update', () => Promise.reject({ kind: 'network', message: 'network error: down' }));
    await store().check();
    expect(store()).toMatchObject({ info: facts(), error: 'network error: down' });
    store().applyInfo(facts({ version: '0.1.27' }));
    expect(store()).toMatchObject({ info: { version: '0.1.27' }, error: null });
  });

  const refusals: Array<[string, object, string, boolean]> = [
    ['busy updater', { kind: 'validation', message: 'launcher_update_busy', code: 'launcher_update_busy' },
      'Wait for the download to finish or pause it', true],
    ['running game', { kind: 'validation', message: 'game_running', code: 'game_running' },
      'The game is running. Close it before updating the launcher', true],
    ['anything else', { kind: 'other', message: 'no pending launcher update; call check first' },
      'no pending launcher update; call check first', false],
  ];
  it.each(refusals)('a failed installation (%s) shows its text, a toast only for a refusal', async (_what, error, text, toast) => {
    vi.useFakeTimers();
    shell.on('install_launcher_update', () => Promise.reject(error));
    await store().install();
    expect(store()).toMatchObject({ installing: false, progress: null, error: text });
    expect(toasts()).toEqual(toast ? [['error', text]] : []);
    vi.advanceTimersByTime(8000);
    expect(toasts()).toEqual([]);
  });

  it('sends one installation however often it is asked, and waits for no answer', async () => {
    shell.on('install_launcher_update', () => new Promise(() => {}));
    void store().install();
    void store().install();
    await flush();
    expect(shell.names()).toEqual(['install_launcher_update']);
    expect(store()).toMatchObject({ installing: true, progress: { downloaded: 0, total: null, phase: 'download' } });
    store().applyInfo(facts());
    expect(store().installing).toBe(true);
  });
});

describe('launcher update banner', () => {
  const shows: Array<[string, Partial<LauncherUpdateInfo> | null, boolean]> = [
    ['no facts', null, false],
    ['nothing offered', { available: false }, false],
    ['an optional update', {}, true],
    ['a required update leaves it to the dialog', { must_update: true }, false],
  ];
  it.each(shows)('%s: shown %s', (_what, extra, shown) => {
    if (extra) store().applyInfo(facts(extra));
    render(<LauncherUpdateBanner />);
    expect(screen.queryByTestId('launcher-banner') !== null).toBe(shown);
  });

  it('Later hides this version only', () => {
    store().applyInfo(facts());
    render(<LauncherUpdateBanner />);
    expect(screen.getByTestId('launcher-banner').textContent).toContain('Launcher update 0.1.26 is available · 8 MB');
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(screen.queryByTestId('launcher-banner')).toBeNull();
    act(() => store().applyInfo(facts({ version: '0.1.27' })));
    expect(screen.getByTestId('launcher-banner')).toBeTruthy();
  });

  const busy: Array<[ClientStateName, string | null]> = [
    ['Running', 'The game is running. Close it before updating the launcher'],
    ['Downloading', 'Wait for the download to finish or pause it'],
    ['Verifying', 'Wait for the download to finish or pause it'],
    ['Paused', null],
  ];
  it.each(busy)('while %s the busy text is %s', (state, text) => {
    useClientStore.setState({ state: { state } });
    useLauncherUpdateStore.setState({ info: facts(), error: 'an earlier failure' });
    render(<LauncherUpdateBanner />);
    const banner = screen.getByTestId('launcher-banner');
    expect(screen.getByRole('button', { name: 'Update' })).toHaveProperty('disabled', text !== null);
    if (text) expect(banner.textContent).toContain(text);
    // the busy text wins over the error line
    expect(banner.textContent?.includes('an earlier failure')).toBe(text === null);
  });

  it('moves an indeterminate bar until the first progress, then says it installs', () => {
    useLauncherUpdateStore.setState({ info: facts(), installing: true, progress: { downloaded: 0, total: null, phase: 'download' } });
    const { container } = render(<LauncherUpdateBanner />);
    expect(container.querySelector('.progress-fill')?.className).toContain('is-indeterminate');
    expect(screen.getByTestId('launcher-banner').textContent).toContain('Downloading… 0%');
    expect(screen.queryByRole('button', { name: 'Update' })).toBeNull();
    act(() => store().applyProgress({ downloaded: 10, total: 10, phase: 'install' }));
    expect(screen.getByTestId('launcher-banner').textContent).toContain('Installing… the launcher will restart');
  });
});

describe('required-update dialog', () => {
  it('with an update offered shows the version, the notes and Update, and no way out', () => {
    store().applyInfo(facts({ must_update: true, mandatory: true }));
    render(<RequiredUpdateDialog />);
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain('Version 0.1.25 is no longer supported. Install 0.1.26 to continue.');
    expect(dialog.querySelector('.required-notes')?.textContent).toBe('Fixes.\nMore fixes.');
    expect(screen.queryByRole('button', { name: /close/i })).toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(screen.getByTestId('required-update'));
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('without an update names the minimum and offers Retry, which checks again', async () => {
    store().applyInfo(facts({ must_update: true, available: false, version: null, min_version: '0.2.0' }));
    shell.on('check_launcher_update', () => facts({ available: false, version: null }));
    render(<RequiredUpdateDialog />);
    expect(screen.getByRole('dialog').textContent).toContain('Version 0.1.25 is no longer supported (minimum 0.2.0)');
    expect(screen.queryByRole('button', { name: 'Update' })).toBeNull();
    expect(screen.getByRole('dialog').querySelector('.required-notes')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await act(flush);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  // The news dialog under it must neither take Escape nor stay usable; once the update is no
  // longer required, the news dialog holds the page again.
  it('holds the page over an open news dialog, and hands it back when it goes', async () => {
    const news = { id: 1, tag: 'NEWS', title: 'T', excerpt: 'e', body: 'b', body_url: null, image_url: null,
      published_at: '2026-12-01T10:00:00Z', pinned: false };
    render(<><div data-testid="behind"><button type="button">PLAY</button></div><NewsDialog /><RequiredUpdateDialog /></>);
    act(() => useUiStore.getState().showNews(news));
    expect(screen.getByTestId('behind').hasAttribute('inert')).toBe(true);
    act(() => store().applyInfo(facts({ must_update: true })));
    expect(screen.getByTestId('news-dialog').hasAttribute('inert')).toBe(true);
    expect(document.activeElement).toBe(screen.getByRole('dialog', { name: 'LAUNCHER UPDATE REQUIRED' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(useUiStore.getState().openNews).not.toBeNull();
    act(() => store().applyInfo(facts()));
    expect(screen.getByTestId('news-dialog').hasAttribute('inert')).toBe(false);
    expect(screen.getByTestId('behind').hasAttribute('inert')).toBe(true);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(useUiStore.getState().openNews).toBeNull();
    expect(screen.getByTestId('behind').hasAttribute('inert')).toBe(false);
  });

  it('shows the sizes under the bar only when the total is known', () => {
    useLauncherUpdateStore.setState({ info: facts({ must_update: true }), installing: true, progress: { downloaded: 1048576, total: 4194304, phase: 'download' } });
    render(<RequiredUpdateDialog />);
    expect(screen.getByRole('dialog').textContent).toContain('Downloading… 25% · 1 MB / 4 MB');
  });
});

describe('updates view', () => {
  const t = i18n.t.bind(i18n);
  it('shows dashes and the not-installed text without a client status', () => {
    expect(updatesFigures(t, 'en', 'NotInstalled', null)).toEqual({ state: 'Client not installed', size: '—', pending: '—', path: '—' });
  });

  it('puts the published version in the state text and the pending files beside their size', () => {
    const status = info({ state: 'UpdateAvailable', remote_version: '2.0', total_size: 2147483648, pending_files: 12, pending_size: 3145728 });
    expect(updatesFigures(t, 'en', 'UpdateAvailable', status)).toEqual({
      state: 'Update 2.0 available', size: '2 GB', pending: '12 · 3 MB', path: '/games/k',
    });
    expect(updatesFigures(t, 'en', 'Downloading', { ...status, local_version: '2.0', game_language_partial: true }).state)
      .toBe('Downloading game language');
  });

  it('while the game runs only the folder can be opened; an error shows its message', () => {
    useClientStore.setState({ state: { state: 'Running' }, info: info({ state: 'Running' }) });
    render(<UpdatesScreen />);
    expect(screen.getByRole('button', { name: 'Check for updates' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Verify files' })).toHaveProperty('disabled', true);
    shell.on('open_install_dir', () => Promise.reject({ kind: 'io', message: 'io error: x' }));
    fireEvent.click(screen.getByRole('button', { name: 'Open folder' }));
    expect(shell.names()).toEqual(['open_install_dir']);
    act(() => useClientStore.getState().applyState({ state: 'Error', message: 'some files were not downloaded' }));
    expect(screen.getByText('some files were not downloaded')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Check for updates' })).toHaveProperty('disabled', false);
  });
});
