import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { i18n, setupI18n } from '../src/i18n/i18n';
import { type ModEntry, type ModList, ModsScreen } from '../src/mods/ModsScreen';
import { modsErrorText } from '../src/mods/modsErrorText';
import { resetUiStore, useUiStore } from '../src/stores/ui';
import { type FakeShell, flush, installFakeShell } from './fakeShell';

let shell: FakeShell;

function mod(slug: string, extra: Partial<ModEntry> = {}): ModEntry {
  return {
    slug, name: `Mod ${slug}`, author: '', summary: '', description: '', category: '', icon_url: null,
    version: '1.0', changelog: '', client_version: '', published_at: null, total_size: 2048, file_count: 2,
    verified: true, installed_version: null, update_available: false, damaged_files: 0, in_catalog: true, ...extra,
  };
}
const modList = (mods: ModEntry[], game_running = false): ModList => ({ mods, game_running, install_dir: 'C:\\Games' });

const card = (slug: string) => document.querySelector(`[data-slug="${slug}"]`) as HTMLElement;
const buttons = (slug: string) => [...card(slug).querySelectorAll('.mod-actions button')] as HTMLButtonElement[];
const labels = (slug: string) => buttons(slug).map((b) => `${b.textContent}${b.disabled ? ' (disabled)' : ''}`);

async function show(list: ModList | (() => unknown)) {
  shell.on('mods_list', typeof list === 'function' ? list : () => list);
  const view = render(<ModsScreen />);
  await act(flush);
  return view;
}

beforeEach(async () => {
  setupI18n();
  await i18n.changeLanguage('en');
  resetUiStore();
  shell = installFakeShell();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('mods error text', () => {
  it.each([
    [{ kind: 'validation', message: 'game_running', code: 'game_running' }, 'mods.errGameRunning', {}],
    [{ kind: 'validation', message: 'update_busy', code: 'update_busy' }, 'mods.errUpdateBusy', {}],
    [{ kind: 'validation', message: 'mod_unverified', code: 'mod_unverified' }, 'mods.errUnverified', {}],
    [{ kind: 'validation', message: 'x', code: 'conflict_mod:Big Sight' }, 'mods.errConflictMod', { name: 'Big Sight' }],
    [{ kind: 'validation', message: 'x', code: 'conflict_client:res/gui/a.xml' }, 'mods.errConflictClient', { path: 'res/gui/a.xml' }],
    [{ kind: 'validation', message: 'x', code: 'backup_kept:res_mods/0.9.7/gui/a.xml' }, 'mods.errBackupKept', { path: 'res_mods/0.9.7/gui/a.xml' }],
    // Without a code the message is read the same way.
    [{ kind: 'other', message: 'conflict_mod:' }, 'mods.errConflictMod', { name: '' }],
  ])('%o', (error, key, values) => {
    expect(modsErrorText(error, i18n.t)).toBe(i18n.t(key, values));
  });

  it.each([
    [{ kind: 'validation', message: 'mod_not_found', code: 'mod_not_found' }, 'mod_not_found'],
    [{ kind: 'other', message: 'res_mods/0.9.7/a.txt: checksum mismatch' }, 'res_mods/0.9.7/a.txt: checksum mismatch'],
    [{ kind: 'network', message: 'network error: refused' }, 'network error: refused'],
  ])('passes %o on as its message', (error, expected) => {
    expect(modsErrorText(error, i18n.t)).toBe(expected);
  });

  it('puts the other mod in the language\'s quotes and the client path in parentheses', async () => {
    const conflict = { kind: 'validation', message: 'x', code: 'conflict_mod:Sight' };
    expect(modsErrorText(conflict, i18n.t)).toContain('“Sight”');
    await i18n.changeLanguage('ru');
    expect(modsErrorText(conflict, i18n.t)).toContain('«Sight»');
    expect(modsErrorText({ kind: 'validation', message: 'x', code: 'conflict_client:a/b' }, i18n.t)).toContain('(a/b)');
    // The kept file is named in every language, never left as the raw code.
    for (const lang of ['en', 'pl', 'ru', 'uk']) {
      await i18n.changeLanguage(lang);
      const kept = modsErrorText({ kind: 'validation', message: 'backup_kept:res_mods/a.xml', code: 'backup_kept:res_mods/a.xml' }, i18n.t);
      expect(kept).toContain('res_mods/a.xml');
      expect(kept).not.toContain('backup_kept');
    }
  });
});

describe('mod cards', () => {
  it.each([
    ['not installed', {}, ['Install'], []],
    ['installed', { installed_version: '1.0' }, ['Remove'], ['installed']],
    ['an update', { installed_version: '0.9', update_available: true }, ['Update', 'Remove'], ['update available (you have 0.9)']],
    ['damaged', { installed_version: '1.0', damaged_files: 2 }, ['Repair', 'Remove'], ['damaged files: 2']],
    ['damaged with an update', { installed_version: '0.9', update_available: true, damaged_files: 1 }, ['Update', 'Remove'],
      ['update available (you have 0.9)', 'damaged files: 1']],
    ['withdrawn', { installed_version: '1.0', in_catalog: false, verified: false }, ['Remove'],
      ['installed', 'withdrawn from the catalog']],
    ['unverified, installed with an update', { installed_version: '0.9', update_available: true, verified: false },
      ['Update (disabled)', 'Remove'], ['update available (you have 0.9)']],
  ])('%s', async (_, extra: Partial<ModEntry>, actions, badges) => {
    await show(modList([mod('a', extra)]));
    expect(labels('a')).toEqual(actions);
    expect([...card('a').querySelectorAll('.mod-badge')].map((b) => b.textContent)).toEqual(badges);
    expect(card('a').querySelector('.mod-unverified') !== null).toBe(extra.verified === false && extra.in_catalog !== false);
  });

  it('writes the meta line and opens one card\'s details at a time', async () => {
    await show(modList([
      mod('a', { author: 'Bob', total_size: 3 * 1024 * 1024, file_count: 4, description: 'one\ntwo', changelog: 'fixes',
        published_at: '2026-09-01T10:00:00Z' }),
      mod('b', { description: 'second' }),
    ]));
    expect(card('a').querySelector('.mod-body > .meta')?.textContent).toBe('by Bob · 3 MB · 4 files');
    expect(card('b').querySelector('.mod-body > .meta')?.textContent).toBe('2 KB · 2 files');
    fireEvent.click(screen.getByRole('button', { name: 'Mod a' }));
    const details = screen.getByTestId('mod-details');
    expect(details.textContent).toBe(`one\ntwo${i18n.t('mods.changelog', { version: '1.0' })}fixes`
      + i18n.t('mods.published', { date: new Date('2026-09-01T10:00:00Z').toLocaleDateString('en') }));
    fireEvent.click(screen.getByRole('button', { name: 'Mod b' }));
    expect(screen.getAllByTestId('mod-details')).toHaveLength(1);
    expect(screen.getByTestId('mod-details').textContent).toBe('second');
    fireEvent.click(screen.getByRole('button', { name: 'Mod b' }));
    expect(screen.queryByTestId('mod-details')).toBeNull();
  });

  it('renders server text as text, never markup', async () => {
    const { container } = await show(modList([mod('a', { name: '<img src=x>', summary: '<b>s</b>' })]));
    expect(container.querySelector('b, .mod-body img')).toBeNull();
    expect(container.textContent).toContain('<b>s</b>');
  });
});

describe('mods view', () => {
  it.each([
    ['a failed first list', () => Promise.reject({ kind: 'other', message: 'mods catalog: HTTP 503 Service Unavailable' }),
      'mods catalog: HTTP 503 Service Unavailable', null],
    ['an empty catalog', () => modList([]), null, 'mods.empty'],
  ])('%s', async (_, answer, error, placeholder) => {
    await show(answer);
    expect(screen.queryByTestId('mods-list-error')?.textContent ?? null).toBe(error);
    expect(document.querySelector('.mods-placeholder')?.textContent ?? null).toBe(placeholder && i18n.t(placeholder));
    expect(screen.queryAllByTestId('mod-card')).toEqual([]);
  });

  it('keeps the list through a failed refresh and counts what is installed', async () => {
    let fail = false;
    await show(() => (fail ? Promise.reject({ kind: 'network', message: 'network error: x' }) : modList([
      mod('a', { installed_version: '1' }), mod('b'), mod('c', { installed_version: '2', in_catalog: false }),
    ])));
    expect(screen.getByText(i18n.t('mods.installedCount', { count: 2 }))).toBeTruthy();
    fail = true;
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: i18n.t('mods.refresh') }));
      await flush();
    });
    expect(screen.getByTestId('mods-list-error').textContent).toBe('network error: x');
    expect(screen.getAllByTestId('mod-card')).toHaveLength(3);
  });

  it('locks every button while the game runs', async () => {
    await show(modList([mod('a'), mod('b', { installed_version: '1' })], true));
    expect(screen.getByTestId('mods-game-running').textContent).toBe(i18n.t('mods.errGameRunning'));
    expect([...labels('a'), ...labels('b')]).toEqual(['Install (disabled)', 'Remove (disabled)']);
  });

  it('installs with progress for its own slug only, then shows the new list and a toast', async () => {
    let finish!: (v: unknown) => void;
    shell.on('mod_install', () => new Promise((r) => (finish = r)));
    await show(modList([mod('a'), mod('b', { installed_version: '1' })]));
    await act(async () => { fireEvent.click(buttons('a')[0]); await flush(); });
    expect(shell.calls.at(-1)).toEqual({ cmd: 'mod_install', args: { slug: 'a' } });
    expect(labels('a')).toEqual(['Install (disabled)']);
    expect(buttons('a')[0].querySelector('.spinner')).not.toBeNull();
    expect(labels('b')).toEqual(['Remove (disabled)']);
    const bar = () => card('a').querySelector('.mod-progress-fill') as HTMLElement | null;
    act(() => shell.emit('mods://progress', { slug: 'b', done: 5, total: 10 }));
    expect(bar()).toBeNull();
    act(() => shell.emit('mods://progress', { slug: 'a', done: 0, total: 0 }));
    expect(bar()).toBeNull();
    act(() => shell.emit('mods://progress', { slug: 'a', done: 1, total: 3 }));
    expect(bar()?.style.width).toBe('33%');
    await act(async () => { finish(modList([mod('a', { installed_version: '1.0' }), mod('b', { installed_version: '1' })])); await flush(); });
    expect(labels('a')).toEqual(['Remove']);
    expect(bar()).toBeNull();
    expect(useUiStore.getState().toasts).toMatchObject([{ kind: 'success', text: i18n.t('mods.installed', { name: 'Mod a' }) }]);
  });

  it('toasts a refused install for 7 s and keeps the list as it was', async () => {
    vi.useFakeTimers();
    shell.on('mods_list', () => modList([mod('a')]));
    shell.on('mod_install', () => Promise.reject({ kind: 'validation', message: 'update_busy', code: 'update_busy' }));
    render(<ModsScreen />);
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    await act(async () => { fireEvent.click(buttons('a')[0]); await vi.advanceTimersByTimeAsync(0); });
    expect(useUiStore.getState().toasts).toMatchObject([{ kind: 'error', text: i18n.t('mods.errUpdateBusy') }]);
    expect(shell.names().filter((n) => n === 'mods_list')).toHaveLength(1);
    expect(labels('a')).toEqual(['Install']);
    await vi.advanceTimersByTimeAsync(6999);
    expect(useUiStore.getState().toasts).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(useUiStore.getState().toasts).toEqual([]);
  });

  it('removes without asking, and a removal that ends after the view was left still toasts', async () => {
    let finish!: (v: unknown) => void;
    shell.on('mod_uninstall', () => new Promise((r) => (finish = r)));
    const view = await show(modList([mod('a', { installed_version: '1' })]));
    await act(async () => { fireEvent.click(buttons('a')[0]); await flush(); });
    expect(shell.calls.at(-1)).toEqual({ cmd: 'mod_uninstall', args: { slug: 'a' } });
    view.unmount();
    expect(shell.unlistened).toEqual(['mods://progress']);
    await act(async () => { finish(modList([mod('a')])); await flush(); });
    expect(useUiStore.getState().toasts).toMatchObject([{ kind: 'success', text: i18n.t('mods.removed', { name: 'Mod a' }) }]);
  });

  it('opens the game folder and ignores a failure', async () => {
    shell.on('open_install_dir', () => Promise.reject({ kind: 'io', message: 'io error: x' }));
    await show(modList([]));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: i18n.t('client.openFolder') }));
      await flush();
    });
    expect(shell.names()).toContain('open_install_dir');
    expect(useUiStore.getState().toasts).toEqual([]);
  });
});
