import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { i18n, setupI18n } from '../src/i18n/i18n';
import { featuredNewsItem, type NewsItem, resetNewsStore, useNewsStore } from '../src/news/newsStore';
import { NewsScreen } from '../src/news/NewsScreen';
import { OFFLINE_STATUS, resetUiStore, useUiStore } from '../src/stores/ui';
import { type FakeShell, flush, installFakeShell } from './fakeShell';

let shell: FakeShell;

function item(id: number, patch: Partial<NewsItem> = {}): NewsItem {
  return {
    id, tag: 'НОВОСТИ', title: `Title ${id}`, excerpt: `Excerpt ${id}`, body: `Body ${id}`, body_url: null,
    image_url: null, published_at: '2026-03-05T10:00:00Z', pinned: false, ...patch,
  };
}

async function show(answer: unknown | (() => unknown)) {
  shell.on('fetch_news', typeof answer === 'function' ? (answer as () => unknown) : () => answer);
  render(<NewsScreen />);
  await act(flush);
}

const titles = (testId: string) => screen.queryAllByTestId(testId).map((e) => e.querySelector('h2, h3')?.textContent);

beforeEach(async () => {
  setupI18n();
  await i18n.changeLanguage('en');
  resetNewsStore();
  resetUiStore();
  shell = installFakeShell();
});
afterEach(cleanup);

describe('featuredNewsItem', () => {
  it.each([
    ['an empty list', [], null],
    ['nothing pinned', [item(1), item(2)], 1],
    ['a pinned item further down', [item(1), item(2, { pinned: true }), item(3, { pinned: true })], 2],
  ])('%s', (_what, items, want) => {
    expect(featuredNewsItem(items)?.id ?? null).toBe(want);
  });
});

describe('news view', () => {
  it('fetches ten on its first showing only', async () => {
    await show({ items: [], from_cache: false });
    cleanup();
    render(<NewsScreen />);
    await act(flush);
    expect(shell.calls).toEqual([{ cmd: 'fetch_news', args: { limit: 10 } }]);
  });

  it('features the pinned fifth of ten and shows the first three others', async () => {
    const items = Array.from({ length: 10 }, (_, i) => item(i + 1, { pinned: i === 4 }));
    await show({ items, from_cache: false });
    expect(titles('news-hero')).toEqual(['Title 5']);
    expect(titles('news-card')).toEqual(['Title 1', 'Title 2', 'Title 3']);
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('with one item shows the empty card below it', async () => {
    await show({ items: [item(1)], from_cache: false });
    expect(titles('news-hero')).toEqual(['Title 1']);
    expect(screen.getByText('No news yet')).toBeTruthy();
  });

  it.each([
    ['no status yet', null, 'The server is unreachable'],
    ['offline', OFFLINE_STATUS, 'The server is unreachable'],
    ['online', { ...OFFLINE_STATUS, online: true, players: 1234, in_battle: 56 }, 'players 1,234 · in battle 56'],
  ])('without news welcomes the player: %s', async (_what, server, text) => {
    if (server) useUiStore.getState().setServer(server);
    await show({ items: [], from_cache: false });
    expect(screen.getByTestId('news-welcome').textContent).toContain(text);
    expect(screen.getByText('No news yet')).toBeTruthy();
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('groups the player count as Russian does', async () => {
    await i18n.changeLanguage('ru');
    useUiStore.getState().setServer({ ...OFFLINE_STATUS, online: true, players: 1234, in_battle: 0 });
    await show({ items: [], from_cache: false });
    const grouped = new Intl.NumberFormat('ru-RU').format(1234);
    expect(screen.getByTestId('news-welcome').textContent).toContain(grouped);
  });

  it.each([
    ['cached news', { items: [item(1)], from_cache: true, error: 'timeout' }, 'Showing cached news'],
    ['an empty cache', { items: [], from_cache: true, error: 'timeout' }, 'Showing cached news'],
  ])('says when it shows %s and never the error text', async (_what, answer, notice) => {
    await show(answer);
    expect(screen.getByRole('status').textContent).toBe(notice);
    expect(document.body.textContent).not.toContain('timeout');
  });

  it('a failed first fetch shows the offline notice over the welcome card', async () => {
    await show(() => Promise.reject({ kind: 'network', message: 'network error: refused' }));
    expect(screen.getByRole('status').textContent).toBe('No connection to the server — showing cached data.');
    expect(screen.getByTestId('news-welcome')).toBeTruthy();
  });

  it('a failed refresh keeps the earlier items and shows no notice', async () => {
    await show({ items: [item(1), item(2)], from_cache: false });
    shell.on('fetch_news', () => Promise.reject('bridge gone'));
    fireEvent.click(screen.getByText('Refresh'));
    await act(flush);
    expect(titles('news-hero')).toEqual(['Title 1']);
    expect(screen.queryByRole('status')).toBeNull();
    expect(useNewsStore.getState().error).toBe('bridge gone');
  });

  it('shows skeletons during the first load and disables Refresh while a fetch runs', async () => {
    let answer!: (v: unknown) => void;
    await show(() => new Promise((r) => (answer = r)));
    expect(screen.getAllByTestId('skeleton')).toHaveLength(4);
    expect((screen.getByText('Refresh').closest('button') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer({ items: [item(1)], from_cache: false }));
    expect(screen.queryAllByTestId('skeleton')).toHaveLength(0);
    expect((screen.getByText('Refresh').closest('button') as HTMLButtonElement).disabled).toBe(false);
  });

  it('opens a body in the dialog, a link outside, and nothing for an item with neither', async () => {
    shell.on('plugin:opener|open_url', () => null);
    await show({
      items: [item(1), item(2, { body: null, body_url: 'https://example.org/n/2' }), item(3, { body: null })],
      from_cache: false,
    });
    const [linked, bare] = screen.getAllByTestId('news-card');
    fireEvent.keyDown(linked, { key: 'Enter' });
    expect(shell.calls.at(-1)).toEqual({ cmd: 'plugin:opener|open_url', args: { url: 'https://example.org/n/2' } });
    expect(useUiStore.getState().openNews).toBeNull();
    expect(bare.getAttribute('role')).toBeNull();
    expect(bare.tabIndex).toBe(-1);
    fireEvent.click(bare);
    fireEvent.keyDown(bare, { key: 'Enter' });
    expect(shell.calls.filter((c) => c.cmd === 'plugin:opener|open_url')).toHaveLength(1);
    fireEvent.click(screen.getByText('Read more'));
    expect(useUiStore.getState().openNews?.id).toBe(1);
  });

  it('disables Read more for an item with neither body nor link', async () => {
    await show({ items: [item(1, { body: null })], from_cache: false });
    expect((screen.getByText('Read more').closest('button') as HTMLButtonElement).disabled).toBe(true);
  });

  it('renders server texts as text and shows a date that is none as it came', async () => {
    await show({
      items: [item(1, { title: '<img src=x onerror=alert(1)>', excerpt: '<b>x</b>', published_at: 'not a date' })],
      from_cache: false,
    });
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(document.querySelector('.news-hero-content img, .news-hero-content b')).toBeNull();
    expect(screen.getByText('not a date')).toBeTruthy();
  });

  it('labels a pinned item with its tag on the cards', async () => {
    await show({ items: [item(1, { pinned: true, tag: 'ВАЖНОЕ' })], from_cache: false });
    expect(screen.getByText('ВАЖНОЕ')).toBeTruthy();
    expect(screen.queryByText('PINNED')).toBeNull();
  });
});
