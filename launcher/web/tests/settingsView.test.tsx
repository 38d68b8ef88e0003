import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Settings } from '../src/bridge/bridge';
import { i18n, setupI18n } from '../src/i18n/i18n';
import {
  chooseGameLanguage,
  resetGameLanguageChoice,
  saveSettingChange,
  toggleVulkan,
} from '../src/settings/actions';
import {
  gameLanguageHintSize,
  gameLanguageNotice,
  gameLanguageOptions,
  SPEED_LIMIT_CHOICES,
  speedLimitLabel,
  vulkanNotice,
} from '../src/settings/rules';
import { SettingsScreen } from '../src/settings/SettingsScreen';
import { InstallDialog } from '../src/client/InstallDialog';
import { toggleRelay } from '../src/client/relay';
import { turnVulkanOff } from '../src/ui/VulkanFailedBanner';
import { type ClientInfo, type ClientStateName, type Overlay, resetClientStore, useClientStore } from '../src/stores/client';
import { resetSettingsStore, useSettingsStore } from '../src/stores/settings';
import { resetUiStore, useUiStore } from '../src/stores/ui';
import { info } from './clientFixture';
import { APP_INFO, type FakeShell, SETTINGS, flush, installFakeShell, setLanguages } from './fakeShell';

let shell: FakeShell;
let stored: Settings;
const t = i18n.t.bind(i18n);
const toasts = () => useUiStore.getState().toasts.map((x) => [x.kind, x.text]);
const sent = () => shell.calls.filter((c) => c.cmd === 'set_settings').map((c) => c.args.settings as Settings);

const LANGS = [
  { code: 'ru', name: 'Русский', switch_size: 157286400, current: false },
  { code: 'en', name: 'English', switch_size: 0, current: true },
];

beforeEach(async () => {
  setupI18n();
  await i18n.changeLanguage('en');
  setLanguages(['en-GB']);
  resetSettingsStore();
  resetClientStore();
  resetUiStore();
  resetGameLanguageChoice();
  shell = installFakeShell();
  stored = { ...SETTINGS, language: 'en' };
  shell.on('get_settings', () => ({ ...stored }));
  shell.on('get_app_info', () => APP_INFO);
  shell.on('app_set_language', () => null);
  shell.on('set_settings', (a) => {
    stored = { ...(a.settings as Settings), install_dir: (a.settings as Settings).install_dir.trim() };
    return { ...stored };
  });
  shell.on('get_client_info', () => useClientStore.getState().info ?? info());
  shell.on('check_update', () => info());
  await useSettingsStore.getState().load();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('speed limit', () => {
  it('labels every choice in each language', () => {
    const labels = (lang: string) => SPEED_LIMIT_CHOICES.map((v) => speedLimitLabel(t, v, lang));
    expect(labels('en')).toEqual(['Unlimited', '1 MB/s', '2 MB/s', '5 MB/s', '10 MB/s', '20 MB/s', '50 MB/s']);
    expect(labels('ru').slice(1, 3)).toEqual(['1 МБ/с', '2 МБ/с']);
    expect(speedLimitLabel(t, 5120, 'uk')).toBe('5 МБ/с');
    expect(speedLimitLabel(t, 5120, 'pl')).toBe('5 MB/s');
    expect(speedLimitLabel(t, 512, 'en')).toBe('512 KB/s');
  });
});

describe('game language', () => {
  const settings = (game_language: string) => ({ ...SETTINGS, game_language });
  const cases: Array<[string, string, ClientStateName, Partial<ClientInfo>, string | null, string | undefined]> = [
    // stored, state, info -> notice, action
    ['busy wins', 'ru', 'Downloading', {}, 'settings.gameLanguageBusy', undefined],
    ['a language the client lacks', 'de', 'Ready', { remote_version: '1.0', game_languages: LANGS }, 'settings.gameLanguageUnavailable', undefined],
    ['another language with an update pending', 'ru', 'UpdateAvailable',
      { local_version: '1.0', remote_version: '2.0', game_languages: LANGS, pending_size: 1048576 }, 'settings.gameLanguageWithUpdate', 'settings.gameLanguageUpdateNow'],
    ['a partly applied language', 'en', 'Ready', { game_languages: LANGS, game_language_partial: true }, 'settings.gameLanguagePartial', 'settings.gameLanguageApplyNow'],
    ['another language not applied yet', 'ru', 'Ready', { game_languages: LANGS }, 'settings.gameLanguagePending', 'settings.gameLanguageApplyNow'],
    ['the applied language', 'en', 'Ready', { game_languages: LANGS }, null, undefined],
    ['nothing stored falls back to the applied one', '', 'Ready', { game_languages: LANGS }, null, undefined],
  ];
  it.each(cases)('%s', (_what, code, state, extra, key, action) => {
    const notice = gameLanguageNotice(t, 'en', settings(code), state, info({ state, ...extra }));
    expect(notice?.text ?? null).toBe(key ? t(key, { size: '1 MB' }) : null);
    expect(notice?.action).toBe(action ? t(action) : undefined);
  });

  it('adds a stored language the client does not offer, named in itself', () => {
    expect(gameLanguageOptions('de', info({ game_languages: LANGS })).map((o) => o.label)).toEqual(['Русский', 'English', 'Deutsch']);
    expect(gameLanguageOptions('en', null)).toEqual([{ value: 'en', label: 'English' }]);
  });

  it('names the switch size of the chosen language, else the largest other one', () => {
    const more = [...LANGS, { code: 'uk', name: 'Українська', switch_size: 209715200, current: false }];
    expect(gameLanguageHintSize(t, 'en', 'ru', info({ game_languages: more }))).toBe(' Switching downloads about 150 MB.');
    expect(gameLanguageHintSize(t, 'en', 'en', info({ game_languages: more }))).toBe(' Switching downloads about 200 MB.');
    expect(gameLanguageHintSize(t, 'en', 'en', null)).toBe('');
  });
});

describe('Vulkan notice', () => {
  const dxvk = (o: Partial<Overlay>): Partial<ClientInfo> => ({
    optional_overlays: [{ id: 'dxvk', name: 'Vulkan', total_size: 41943040, switch_size: 0, available: true, wanted: false, applied: false, ...o }],
  });
  const cases: Array<[string, ClientStateName, Partial<ClientInfo>, string | null]> = [
    ['deferred until the game ends', 'Ready', { ...dxvk({ wanted: true }), optional_deferred: true }, 'settings.vulkanAfterGame'],
    ['the game runs', 'Running', dxvk({ wanted: false, applied: true }), 'settings.vulkanAfterGame'],
    ['wanted but not offered', 'Ready', dxvk({ wanted: true, available: false }), 'settings.vulkanUnavailable'],
    ['downloading, sized by its total', 'Downloading', dxvk({ wanted: true }), 'settings.vulkanDownloading'],
    ['paused', 'Paused', dxvk({ wanted: true }), 'settings.vulkanPaused'],
    ['with the client update', 'UpdateAvailable', dxvk({ wanted: true }), 'settings.vulkanWithUpdate'],
    ['being removed', 'Ready', dxvk({ applied: true }), 'settings.vulkanRemoving'],
    ['in place', 'Ready', dxvk({ wanted: true, applied: true }), null],
    ['no overlay at all', 'Ready', {}, null],
  ];
  it.each(cases)('%s', (_what, state, extra, key) => {
    expect(vulkanNotice(t, 'en', state, info(extra))?.text ?? null).toBe(key ? t(key, { size: '40 MB' }) : null);
  });
});

describe('saving a change', () => {
  it('sends nothing for a value already stored', async () => {
    await saveSettingChange({ install_dir: SETTINGS.install_dir, minimize_on_launch: true });
    expect(sent()).toEqual([]);
    expect(toasts()).toEqual([]);
  });

  const refusals: Array<[string, object, string]> = [
    ['game running', { kind: 'validation', message: 'game_running', code: 'game_running' }, 'Close the game to change the language'],
    ['language busy', { kind: 'validation', message: 'game_language_busy', code: 'game_language_busy' }, 'Unavailable while downloading, verifying files or playing'],
    ['anything else', { kind: 'io', message: 'io error: store: full' }, 'io error: store: full'],
  ];
  it.each(refusals)('a refusal (%s) is one error toast', async (_what, error, text) => {
    shell.on('set_settings', () => Promise.reject(error));
    await saveSettingChange({ discord_presence: false });
    expect(toasts()).toEqual([['error', text]]);
  });

  it('a new folder is saved trimmed, named as stored, and the client looked up there', async () => {
    await saveSettingChange({ install_dir: '  /srv/games  '.trim() });
    expect(toasts()).toEqual([['success', 'Install folder: /srv/games']]);
    await flush();
    expect(shell.names()).toContain('check_update');
  });

  it('a game-language switch that downloads says so; with an update pending it only says saved', async () => {
    useClientStore.setState({ info: info({ game_languages: LANGS, game_language_applied: 'en' }) });
    await saveSettingChange({ game_language: 'ru' });
    expect(toasts()).toEqual([['info', 'Game language: Русский. Downloading 150 MB…']]);
    expect(useClientStore.getState().languageSwitch).toBe('ru');

    resetUiStore();
    useClientStore.setState({ info: info({ game_languages: LANGS, game_language_applied: 'en', remote_version: '2.0' }) });
    await saveSettingChange({ game_language: 'en' });
    expect(useClientStore.getState().languageSwitch).toBeNull();
    await saveSettingChange({ game_language: 'ru' });
    expect(toasts()).toEqual([['success', 'Settings saved']]);
    expect(useClientStore.getState().languageSwitch).toBe('ru');
  });
});

describe('Vulkan switch', () => {
  const cases: Array<[string, object | null, string[]]> = [
    ['on', null, ['success', 'Vulkan mode is on']],
    ['refused while the game runs', { kind: 'validation', message: 'game_running', code: 'game_running' }, ['info', 'The change will apply after you exit the game']],
    ['refused while busy', { kind: 'validation', message: 'overlay_busy', code: 'overlay_busy' }, ['error', 'Wait until the download or file check finishes']],
    ['no Vulkan driver', { kind: 'validation', message: 'vulkan_missing', code: 'vulkan_missing' }, ['error', 'Requires a graphics driver with Vulkan support. Update your driver']],
  ];
  it.each(cases)('%s', async (_what, failure, toast) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    if (failure) shell.on('set_settings', () => Promise.reject(failure));
    useUiStore.setState({ vulkanFailed: true });
    await toggleVulkan(true);
    expect(toasts()).toEqual([toast]);
    expect(shell.names()).toContain('get_client_info');
    expect(useUiStore.getState().vulkanFailed).toBe(failure !== null);
    vi.advanceTimersByTime(failure && toast[0] === 'info' ? 5999 : 3999);
    expect(toasts()).toHaveLength(1);
  });
  it('a refused switch names its own refusal when a save queued behind it has already run', async () => {
    let saves = 0;
    let laterSaved!: () => void;
    const later = new Promise<void>((r) => (laterSaved = r));
    shell.on('set_settings', (a) => {
      saves++;
      if (saves === 1) return Promise.reject({ kind: 'validation', message: 'overlay_busy', code: 'overlay_busy' });
      stored = { ...(a.settings as Settings) };
      laterSaved();
      return { ...stored };
    });
    // The client info answers only once the queued save is through, as a slow backend would.
    shell.on('get_client_info', async () => {
      await later;
      return info();
    });
    const toggled = toggleVulkan(true);
    const queued = saveSettingChange({ discord_presence: false });
    await Promise.all([toggled, queued]);
    expect(toasts()).toEqual([['success', 'Settings saved'], ['error', 'Wait until the download or file check finishes']]);
  });
});

describe('the automatic game-language choice', () => {
  const cases: Array<[string, string, string, string | null, string | null]> = [
    // system language, interface setting, installed version -> choice
    ['Russian system, nothing installed', 'ru-RU', 'auto', null, 'ru'],
    ['English system', 'en-GB', 'auto', null, 'en'],
    ['Polish system', 'pl-PL', 'auto', null, 'en'],
    ['Russian system with a client installed', 'ru-RU', 'auto', '1.0', 'en'],
  ];
  it.each(cases)('%s', async (_what, system, language, local, choice) => {
    setLanguages([system]);
    stored = { ...stored, language, game_language: '' };
    await useSettingsStore.getState().load();
    useClientStore.setState({ info: info({ local_version: local }) });
    await chooseGameLanguage();
    await chooseGameLanguage();
    expect(sent().map((s) => s.game_language)).toEqual([choice]);
  });

  it('writes nothing when a language is stored', async () => {
    stored = { ...stored, game_language: 'ru' };
    await useSettingsStore.getState().load();
    useClientStore.setState({ info: info() });
    await chooseGameLanguage();
    expect(sent()).toEqual([]);
  });

  it('queues behind a save of the player and never overwrites the language chosen there', async () => {
    stored = { ...stored, game_language: '' };
    await useSettingsStore.getState().load();
    let answer!: () => void;
    shell.on('set_settings', async (a) => {
      await new Promise<void>((r) => (answer = r));
      stored = { ...(a.settings as Settings) };
      return { ...stored };
    });
    const players = useSettingsStore.getState().save({ game_language: 'pl', use_relay: true });
    useClientStore.setState({ info: info({ local_version: null }) });
    const choice = chooseGameLanguage();
    await flush();
    answer();
    await players;
    await choice;
    expect(sent().map((s) => [s.game_language, s.use_relay])).toEqual([['pl', true]]);
    expect(useSettingsStore.getState().settings).toMatchObject({ game_language: 'pl', use_relay: true });
  });
});

describe('settings view', () => {
  it('locks the folder, verify and game language while busy and leaves the rest usable', async () => {
    useClientStore.setState({ state: { state: 'Downloading' }, info: info({ state: 'Downloading', game_languages: LANGS }) });
    render(<SettingsScreen />);
    expect(screen.getByLabelText('Game folder')).toHaveProperty('disabled', true);
    expect(screen.getByText('Cannot change install folder while downloading')).toBeTruthy();
    expect(screen.getByRole('button', { name: /Browse/ })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: /Verify game files/ })).toHaveProperty('disabled', true);
    expect(screen.getByLabelText('Game language')).toHaveProperty('disabled', true);
    expect(screen.getByTestId('settings-notice').textContent).toBe('Unavailable while downloading, verifying files or playing');
    expect(screen.getByLabelText('Speed limit')).toHaveProperty('disabled', false);
    expect(screen.getByLabelText('Launcher language')).toHaveProperty('disabled', false);
    expect(screen.getByText('Korvane Launcher 0.1.25')).toBeTruthy();
  });

  it('shows a stored limit of 5120 as 5 MB/s and saves a new choice as a number', async () => {
    stored = { ...stored, download_limit_kbps: 5120 };
    await useSettingsStore.getState().load();
    render(<SettingsScreen />);
    const select = screen.getByLabelText('Speed limit') as HTMLSelectElement;
    expect(select.selectedOptions[0].textContent).toBe('5 MB/s');
    fireEvent.change(select, { target: { value: '0' } });
    await act(flush);
    expect(sent().map((s) => s.download_limit_kbps)).toEqual([0]);
  });

  const offChoices: Array<[number, string]> = [
    [512, '512 KB/s'],
    [3072, '3 MB/s'],
  ];
  it.each(offChoices)('shows a stored limit of %i that is no choice as itself (%s)', async (kbps, label) => {
    stored = { ...stored, download_limit_kbps: kbps };
    await useSettingsStore.getState().load();
    render(<SettingsScreen />);
    const select = screen.getByLabelText('Speed limit') as HTMLSelectElement;
    expect(select.selectedOptions[0]?.textContent).toBe(label);
    expect(Array.from(select.options).filter((o) => o.textContent === 'Unlimited')).toHaveLength(1);
  });

  const folderCases: Array<[string, string, string | null, string]> = [
    // typed, key -> saved folder (null: nothing sent), field afterwards
    ['the stored folder again', SETTINGS.install_dir, null, SETTINGS.install_dir],
    ['only blanks', '   ', null, SETTINGS.install_dir],
    ['a new folder with blanks around', '  /srv/k  ', '/srv/k', '/srv/k'],
  ];
  it.each(folderCases)('leaving the folder field with %s', async (_what, typed, saved, after) => {
    render(<SettingsScreen />);
    const field = screen.getByLabelText('Game folder') as HTMLInputElement;
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.blur(field);
    await act(flush);
    expect(sent().map((s) => s.install_dir)).toEqual(saved === null ? [] : [saved]);
    expect(field.value).toBe(after);
  });

  it('Escape puts the stored folder back and saves nothing', async () => {
    render(<SettingsScreen />);
    const field = screen.getByLabelText('Game folder') as HTMLInputElement;
    field.focus();
    fireEvent.change(field, { target: { value: '/elsewhere' } });
    fireEvent.keyDown(field, { key: 'Escape' });
    fireEvent.blur(field);
    await act(flush);
    expect(sent()).toEqual([]);
    expect(field.value).toBe(SETTINGS.install_dir);
  });

  it('without a Vulkan driver the switch is off and locked, and usable while it is on', async () => {
    useClientStore.setState({ info: info({ vulkan_available: false, optional_overlays: [{ id: 'dxvk', name: 'V', total_size: 1, switch_size: 1, available: true, wanted: false, applied: false }] }) });
    render(<SettingsScreen />);
    const box = () => screen.getByText('Vulkan mode').closest('label')!.querySelector('input')!;
    expect(box().disabled).toBe(true);
    expect(screen.getByText('Requires a graphics driver with Vulkan support. Update your driver')).toBeTruthy();
    stored = { ...stored, vulkan_dxvk: true };
    await act(() => useSettingsStore.getState().load());
    expect(box().disabled).toBe(false);
  });
});

describe('refusals of oversized texts', () => {
  // Every way the page saves settings, each ending in the toast it shows.
  const saves: Array<[string, () => Promise<unknown>]> = [
    ['a settings control', () => saveSettingChange({ download_limit_kbps: 1024 })],
    ['the folder field', () => saveSettingChange({ install_dir: '/a/very/long/folder' })],
    ['the relay switch', () => toggleRelay(true)],
    ['the Vulkan switch', () => toggleVulkan(false)],
    ['the Vulkan notice', () => turnVulkanOff()],
    ['the install dialog', async () => {
      render(<InstallDialog />);
      act(() => useClientStore.getState().setInstallPrompt(true));
      shell.on('pick_install_dir', () => '/picked');
      await act(flush);
      fireEvent.click(screen.getByRole('button', { name: t('install.change') }));
      await act(flush);
      fireEvent.click(screen.getByRole('button', { name: t('install.start') }));
      await act(flush);
    }],
  ];
  const codes = ['install_dir_too_long', 'api_base_override_too_long'];
  const cases = saves.flatMap(([what, save]) => codes.map((code) => [what, code, save] as const));
  it.each(cases)('%s shows a sentence for %s, not the code', async (_what, code, save) => {
    stored = { ...stored, vulkan_dxvk: true };
    await useSettingsStore.getState().load();
    shell.on('set_settings', () => Promise.reject({ kind: 'validation', message: code, code }));
    shell.on('inspect_install_dir', () => ({ path: '/picked', absolute: true, has_client: false, free_bytes: null, drive: null }));
    shell.on('measure_ping', () => 10);
    for (const lang of ['en', 'ru']) {
      await i18n.changeLanguage(lang);
      resetUiStore();
      await save();
      await act(flush);
      const shown = useUiStore.getState().toasts.map((x) => x.text);
      expect(shown).toHaveLength(1);
      expect(shown[0]).not.toContain(code);
      expect(shown[0]).toContain(t(`settings.errors.${code}`));
      cleanup();
    }
  });
});
