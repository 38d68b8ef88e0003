// What a player who works the page by keyboard meets: the dialogs' tab stops, a field that a
// dialog takes the focus from, keyboard changes on the selects, the news cards' keys and the
// toasts' close button.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Settings } from '../src/bridge/bridge';
import { InstallDialog } from '../src/client/InstallDialog';
import { i18n, setupI18n } from '../src/i18n/i18n';
import { type NewsItem, resetNewsStore } from '../src/news/newsStore';
import { NewsCard } from '../src/news/NewsScreen';
import { SettingsScreen } from '../src/settings/SettingsScreen';
import { resetClientStore, useClientStore } from '../src/stores/client';
import { resetLauncherUpdateStore, useLauncherUpdateStore } from '../src/stores/launcherUpdate';
import { resetSettingsStore, useSettingsStore } from '../src/stores/settings';
import { resetUiStore, useUiStore } from '../src/stores/ui';
import { SelectField } from '../src/ui/fields';
import { NewsDialog, ToastList } from '../src/ui/Overlays';
import { RequiredUpdateDialog } from '../src/updates/LauncherPrompts';
import { info } from './clientFixture';
import { APP_INFO, type FakeShell, SETTINGS, flush, installFakeShell } from './fakeShell';

// Focus moves render whole dialogs; a busy machine takes its time.
vi.setConfig({ testTimeout: 20_000 });

let shell: FakeShell;
let stored: Settings;
const sent = () => shell.calls.filter((c) => c.cmd === 'set_settings').map((c) => c.args.settings as Settings);

const LONG_ITEM: NewsItem = {
  id: 1, tag: 'НОВОСТИ', title: 'Patch notes', excerpt: 'Short.', body: Array.from({ length: 40 }, (_, i) => `Line ${i}`).join('\n\n'),
  body_url: null, image_url: null, published_at: '2026-03-05T10:00:00Z', pinned: false,
};
const REQUIRED = {
  current: '0.1.25', available: true, version: '0.2.0', notes: Array.from({ length: 30 }, (_, i) => `Change ${i}`).join('\n'),
  pub_date: null, size: 1024, mandatory: true, min_version: '0.2.0', must_update: true,
};

beforeEach(async () => {
  setupI18n();
  await i18n.changeLanguage('en');
  resetSettingsStore();
  resetClientStore();
  resetUiStore();
  resetNewsStore();
  resetLauncherUpdateStore();
  shell = installFakeShell();
  stored = { ...SETTINGS, language: 'en' };
  shell.on('get_settings', () => ({ ...stored }));
  shell.on('get_app_info', () => APP_INFO);
  shell.on('app_set_language', () => null);
  shell.on('set_settings', (a) => (stored = { ...(a.settings as Settings) }));
  shell.on('get_client_info', () => useClientStore.getState().info ?? info());
  shell.on('check_update', () => info());
  shell.on('inspect_install_dir', () => ({ path: '/x', absolute: true, has_client: false, free_bytes: null, drive: null }));
  await useSettingsStore.getState().load();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const tab = (shift = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Tab', shiftKey: shift });

describe('a dialog\'s scrolling text', () => {
  const cases: Array<[string, () => void, string]> = [
    // dialog, how it opens -> the scrolling block
    ['the news dialog', () => useUiStore.getState().showNews(LONG_ITEM), '.news-dialog-text'],
    ['the required-update dialog', () => useLauncherUpdateStore.getState().applyInfo(REQUIRED), '.required-notes'],
  ];
  it.each(cases)('is a tab stop of %s, in its order, both ways round', (_what, open, css) => {
    render(<><NewsDialog /><RequiredUpdateDialog /></>);
    act(open);
    const dialog = screen.getByRole('dialog');
    const block = dialog.querySelector<HTMLElement>(css)!;
    expect(block.tabIndex).toBe(0);
    const stops: Element[] = [];
    for (let i = 0; i < 8; i++) {
      tab();
      stops.push(document.activeElement!);
    }
    expect(stops).toContain(block);
    // The cycle stays in the dialog and comes round again.
    expect(stops.every((el) => dialog.contains(el))).toBe(true);
    const order = stops.slice(0, stops.indexOf(stops[0], 1));
    expect(new Set(order).size).toBe(order.length);
    // Shift+Tab walks it the other way.
    block.focus();
    tab();
    const after = document.activeElement;
    tab(true);
    expect(document.activeElement).toBe(block);
    expect(after).not.toBe(block);
  });
});

describe('Tab in a dialog', () => {
  // Every spelling of the Tab key a browser sends: WebKitGTK's Shift+Tab is not named "Tab".
  const cases: Array<[string, { key: string; keyCode?: number; shiftKey: boolean }]> = [
    ['Tab', { key: 'Tab', shiftKey: false }],
    ['Shift+Tab', { key: 'Tab', shiftKey: true }],
    ['Shift+Tab named otherwise', { key: 'Unidentified', keyCode: 9, shiftKey: true }],
  ];
  it.each(cases)('%s stays in the dialog', (_what, key) => {
    render(<NewsDialog />);
    act(() => useUiStore.getState().showNews(LONG_ITEM));
    const dialog = screen.getByRole('dialog');
    for (let i = 0; i < 5; i++) {
      const event = fireEvent.keyDown(document.activeElement!, key);
      expect(event).toBe(false);
      expect(dialog.contains(document.activeElement)).toBe(true);
      expect(document.activeElement).not.toBe(dialog);
    }
  });
});

describe('the install folder field under a dialog', () => {
  const cases: Array<[string, () => void]> = [
    ['the required-update dialog', () => useLauncherUpdateStore.getState().applyInfo(REQUIRED)],
    ['the install dialog', () => useClientStore.getState().setInstallPrompt(true)],
    ['the news dialog', () => useUiStore.getState().showNews(LONG_ITEM)],
  ];
  it.each(cases)('keeps a half-typed folder unsaved when %s takes the focus', async (_what, open) => {
    render(<><SettingsScreen /><NewsDialog /><InstallDialog /><RequiredUpdateDialog /></>);
    const field = screen.getByLabelText('Game folder') as HTMLInputElement;
    field.focus();
    fireEvent.change(field, { target: { value: '/srv/hal' } });
    act(open);
    await act(flush);
    expect(document.activeElement?.closest('[role=dialog]')).not.toBeNull();
    expect(sent()).toEqual([]);
    expect(field.value).toBe('/srv/hal');
  });

  it('still saves when the player leaves it for another control', async () => {
    render(<><SettingsScreen /><RequiredUpdateDialog /></>);
    const field = screen.getByLabelText('Game folder') as HTMLInputElement;
    field.focus();
    fireEvent.change(field, { target: { value: '/srv/k' } });
    screen.getByRole('button', { name: 'Browse…' }).focus();
    await act(flush);
    expect(sent().map((s) => s.install_dir)).toEqual(['/srv/k']);
  });
});

describe('a select changed from the keyboard', () => {
  const OPTIONS = [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }, { value: 'c', label: 'C' }];
  function renderSelect() {
    const chosen = vi.fn();
    render(<SelectField label="Pick" value="a" options={OPTIONS} onChange={chosen} />);
    const select = screen.getByLabelText('Pick') as HTMLSelectElement;
    // An arrow key on a closed list changes its value at once, as the browsers do.
    const arrow = (value: string) => {
      fireEvent.keyDown(select, { key: 'ArrowDown' });
      fireEvent.change(select, { target: { value } });
    };
    return { chosen, select, arrow };
  }

  const cases: Array<[string, (s: HTMLSelectElement) => void, string[]]> = [
    // how the player ends -> values handed on
    ['Enter', (s) => fireEvent.keyDown(s, { key: 'Enter' }), ['c']],
    ['leaving the list', (s) => fireEvent.blur(s), ['c']],
    ['Escape, then leaving', (s) => { fireEvent.keyDown(s, { key: 'Escape' }); fireEvent.blur(s); }, []],
    ['nothing yet', () => {}, []],
  ];
  it.each(cases)('hands on its choice once, on %s', (_what, end, want) => {
    const { chosen, select, arrow } = renderSelect();
    select.focus();
    arrow('b');
    arrow('c');
    expect(chosen).not.toHaveBeenCalled();
    expect(select.value).toBe('c');
    end(select);
    expect(chosen.mock.calls.map((c) => c[0])).toEqual(want);
    if (want.length === 0 && _what !== 'nothing yet') expect(select.value).toBe('a');
  });

  it('hands on a choice made in the list\'s menu at once', () => {
    const { chosen, select } = renderSelect();
    fireEvent.change(select, { target: { value: 'b' } });
    expect(chosen.mock.calls).toEqual([['b']]);
  });

  it('asks for no game language download while the arrows move', async () => {
    useClientStore.setState({
      info: info({ game_languages: [
        { code: 'ru', name: 'Русский', switch_size: 157286400, current: false },
        { code: 'en', name: 'English', switch_size: 0, current: true },
        { code: 'pl', name: 'Polski', switch_size: 1000, current: false },
      ] }),
    });
    stored = { ...stored, game_language: 'en' };
    await useSettingsStore.getState().load();
    render(<SettingsScreen />);
    const select = screen.getByLabelText('Game language') as HTMLSelectElement;
    select.focus();
    fireEvent.keyDown(select, { key: 'ArrowUp' });
    fireEvent.change(select, { target: { value: 'ru' } });
    await act(flush);
    expect(shell.names().filter((n) => n === 'set_settings' || n === 'get_client_info')).toEqual([]);
    fireEvent.keyDown(select, { key: 'Enter' });
    await act(flush);
    expect(sent().map((s) => s.game_language)).toEqual(['ru']);
  });
});

describe('a news card', () => {
  const cases: Array<[string, boolean]> = [
    ['Enter', true],
    [' ', true],
    ['a', false],
  ];
  it.each(cases)('opened by the key "%s": %s', (key, opens) => {
    render(<NewsCard item={LONG_ITEM} index={0} />);
    const card = screen.getByRole('button');
    card.focus();
    fireEvent.keyDown(card, { key });
    fireEvent.keyUp(card, { key });
    expect(useUiStore.getState().openNews).toBe(opens ? LONG_ITEM : null);
  });
});

describe('a toast\'s close button', () => {
  const cases: Array<[string, string]> = [['ru', 'Закрыть'], ['uk', 'Закрити'], ['pl', 'Zamknij'], ['en', 'Close']];
  it.each(cases)('is labelled in %s', async (lang, label) => {
    await i18n.changeLanguage(lang);
    render(<ToastList />);
    act(() => useUiStore.getState().toast('Hello'));
    fireEvent.click(screen.getByRole('button', { name: label }));
    expect(useUiStore.getState().toasts).toEqual([]);
  });
});
