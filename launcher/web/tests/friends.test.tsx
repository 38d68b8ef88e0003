import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FriendsScreen } from '../src/friends/FriendsScreen';
import { type Friend, type FriendsData, resetFriendsStore, useFriendsStore } from '../src/friends/friendsStore';
import { relativeTime } from '../src/friends/relativeTime';
import { i18n, setupI18n } from '../src/i18n/i18n';
import { resetUiStore, useUiStore } from '../src/stores/ui';
import { AppHeader } from '../src/ui/Frame';
import { resetAuthStore, useAuthStore } from '../src/stores/auth';
import { type FakeShell, flush, installFakeShell } from './fakeShell';

let shell: FakeShell;
const store = () => useFriendsStore.getState();

function friend(dbid: number, nick: string, online: boolean, extra: Partial<Friend> = {}): Friend {
  return {
    dbid, nick, online, in_battle: false, vehicle: null, last_online: null, clan: null,
    global_rating: null, source: null, online_changed_at: null, ...extra,
  };
}

function list(friends: Friend[], extra: Partial<FriendsData> = {}): FriendsData {
  return {
    dbid: 1, has_played: true, count: friends.length, online: friends.filter((f) => f.online).length,
    limit: null, friends, ...extra,
  };
}

// A command answer the test settles by hand.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

beforeEach(async () => {
  setupI18n();
  await i18n.changeLanguage('en');
  resetFriendsStore();
  resetUiStore();
  resetAuthStore();
  shell = installFakeShell();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('relative time', () => {
  const now = Date.parse('2026-09-17T12:00:00Z');
  const ago = (ms: number) => new Date(now - ms).toISOString();
  const MIN = 60_000;
  it.each([
    ['30 s ago', ago(30_000), '1 min ago'],
    ['in the future', new Date(now + 5 * MIN).toISOString(), '1 min ago'],
    ['59 min ago', ago(59 * MIN), '59 min ago'],
    ['89 min ago', ago(89 * MIN), '1 h ago'],
    ['90 min ago', ago(90 * MIN), '2 h ago'],
    ['23 h 59 min ago', ago((23 * 60 + 59) * MIN), '24 h ago'],
    ['exactly 24 h ago', ago(1440 * MIN), '1 d ago'],
    ['6 d 23 h ago', ago((6 * 1440 + 23 * 60) * MIN), '7 d ago'],
    ['no timestamp', null, 'long ago'],
    ['an empty text', '', ''],
    ['an unparsable text', 'yesterday-ish', 'yesterday-ish'],
  ])('%s', (_, stamp, expected) => {
    expect(relativeTime(stamp, i18n.t, 'en', now)).toBe(expected);
  });

  it('gives the short date for a week and older, in the language', () => {
    const stamp = ago(7 * 1440 * MIN);
    for (const lang of ['ru', 'en']) {
      const expected = new Intl.DateTimeFormat(lang === 'ru' ? 'ru-RU' : 'en-GB', { day: 'numeric', month: 'short' })
        .format(Date.parse(stamp));
      expect(relativeTime(stamp, i18n.t, lang, now)).toBe(expected);
    }
  });
});

describe('friends store', () => {
  it('keeps the list through a failed load and clears the error on the next success', async () => {
    shell.on('get_friends', () => list([friend(1, 'A', true)]));
    await store().load();
    shell.on('get_friends', () => Promise.reject({ kind: 'network', message: 'network error: x' }));
    await store().load();
    expect(store()).toMatchObject({ loading: false, error: { kind: 'network' }, data: { count: 1 } });
    shell.on('get_friends', () => list([]));
    await store().load();
    expect(store()).toMatchObject({ error: null, data: { count: 0 } });
  });

  it('drops a list answered after a newer one', async () => {
    const first = deferred<FriendsData>();
    const second = deferred<FriendsData>();
    const answers = [first, second];
    shell.on('get_friends', () => answers.shift()!.promise);
    const a = store().load();
    const b = store().load();
    second.resolve(list([friend(2, 'New', false)]));
    await b;
    expect(store().loading).toBe(true);
    first.resolve(list([friend(1, 'Old', false)]));
    await a;
    expect(store().data?.friends.map((f) => f.nick)).toEqual(['New']);
    expect(store().loading).toBe(false);
  });

  it('never lets a list sent before a successful add or remove overwrite it', async () => {
    shell.on('get_friends', () => list([friend(1, 'A', true)]));
    await store().load();
    for (const change of [
      () => store().add('Bee'),
      () => store().remove(1),
    ]) {
      const stale = deferred<FriendsData>();
      shell.on('get_friends', () => stale.promise);
      shell.on('add_friend', ({ nick }) => friend(7, String(nick), true));
      shell.on('remove_friend', () => null);
      const load = store().load();
      await change();
      const before = store().data;
      stale.resolve(list([friend(99, 'Stale', false)]));
      await load;
      expect(store().data).toBe(before);
    }
  });

  it('counts an added and a removed friend, never below 0', async () => {
    shell.on('get_friends', () => list([friend(1, 'A', true), friend(2, 'B', false)]));
    await store().load();
    shell.on('add_friend', () => friend(3, 'C', true));
    expect(await store().add('C')).toMatchObject({ dbid: 3 });
    expect(store().data).toMatchObject({ count: 3, online: 2 });
    expect(store().data?.friends.at(-1)?.nick).toBe('C');
    shell.on('remove_friend', () => null);
    expect(await store().remove(1)).toBeNull();
    expect(store().data).toMatchObject({ count: 2, online: 1 });
    // A dbid no longer in the list still lowers the count.
    await store().remove(42);
    expect(store().data).toMatchObject({ count: 1, online: 1 });
    useFriendsStore.setState({ data: list([], { count: 0, online: 0 }) });
    await store().remove(42);
    expect(store().data).toMatchObject({ count: 0, online: 0 });
  });

  it('returns failures of add and remove and changes nothing', async () => {
    shell.on('get_friends', () => list([friend(1, 'A', true)]));
    await store().load();
    const before = store().data;
    shell.on('add_friend', () => Promise.reject({ kind: 'api', message: 'x', code: 'self_add' }));
    shell.on('remove_friend', () => Promise.reject({ kind: 'api', message: 'x', code: 'not_friend' }));
    expect(await store().add('Me')).toMatchObject({ code: 'self_add' });
    expect(await store().remove(1)).toMatchObject({ code: 'not_friend' });
    expect(store().data).toBe(before);
  });

  it('searches only from three characters and keeps the latest answer', async () => {
    await store().search(' ab ');
    expect(shell.names()).toEqual([]);
    const slow = deferred<unknown>();
    const answers: Array<() => unknown> = [() => slow.promise, () => ({ players: [{ dbid: 2, nick: 'Newest', online: true, clan: null }] })];
    shell.on('search_players', () => answers.shift()!());
    const older = store().search('abc');
    await store().search(' abcd ');
    slow.resolve({ players: [{ dbid: 1, nick: 'Older', online: false, clan: null }] });
    await older;
    expect(store().hits.map((h) => h.nick)).toEqual(['Newest']);
    expect(shell.calls.map((c) => c.args)).toEqual([{ q: 'abc' }, { q: 'abcd' }]);
    shell.on('search_players', () => Promise.reject('x'));
    await store().search('abcde');
    expect(store().hits).toEqual([]);
  });
});

describe('friends view', () => {
  const shown = () => ({
    online: screen.getByTestId('friends-online').textContent,
    offline: screen.getByTestId('friends-offline').textContent,
  });

  it('loads on show and every 30 s while shown, and stops when left', async () => {
    vi.useFakeTimers();
    shell.on('get_friends', () => list([]));
    const view = render(<FriendsScreen />);
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    expect(shell.names()).toEqual(['get_friends']);
    await act(async () => { await vi.advanceTimersByTimeAsync(29_999); });
    expect(shell.names()).toHaveLength(1);
    await act(async () => { await vi.advanceTimersByTimeAsync(1); });
    expect(shell.names()).toHaveLength(2);
    view.unmount();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(shell.names()).toHaveLength(2);
  });

  it('shows placeholders while the first list is on its way', async () => {
    const answer = deferred<FriendsData>();
    shell.on('get_friends', () => answer.promise);
    const { container } = render(<FriendsScreen />);
    await act(flush);
    expect(container.querySelectorAll('.skeleton')).toHaveLength(6);
    expect(screen.queryByRole('status')).toBeNull();
  });

  // A failed first load is an answer: the error stands alone, nothing pulses on under it.
  it.each([
    ['the profile is unavailable', { kind: 'api', message: 'x', code: 'profile_unavailable' }, 'hangar.unavailable'],
    ['the service is unreachable', { kind: 'network', message: 'network error: down' }, 'auth.errors.network'],
  ])('shows only the error when %s, through the periodic reloads', async (_what, failure, key) => {
    vi.useFakeTimers();
    shell.on('get_friends', () => Promise.reject(failure));
    const { container } = render(<FriendsScreen />);
    for (let round = 0; round < 2; round++) {
      await act(async () => { await vi.advanceTimersByTimeAsync(round === 0 ? 0 : 30_000); });
      expect(container.querySelectorAll('.skeleton')).toHaveLength(0);
      expect(screen.getByRole('status').textContent).toBe(i18n.t(key));
    }
    expect(shell.names()).toEqual(['get_friends', 'get_friends']);
  });

  it('shows only the not-played notice when the player has not played', async () => {
    shell.on('get_friends', () => list([friend(1, 'A', true)], { has_played: false }));
    render(<FriendsScreen />);
    await act(flush);
    expect(screen.getByRole('status').textContent).toBe(i18n.t('account.notPlayed'));
    expect(screen.queryByTestId('friends-online')).toBeNull();
  });

  it('splits, filters and explains the empty sections', async () => {
    shell.on('get_friends', () => list([
      friend(1, 'Sturmtiger', true, { in_battle: true }), friend(2, 'olga_T34', false), friend(3, 'Marder', true),
    ], { limit: 0 }));
    render(<FriendsScreen />);
    await act(flush);
    expect(screen.getByTestId('friends-summary').textContent).toBe('online 2 of 3');
    expect(screen.getAllByTestId('friend-row').map((r) => r.querySelector('.friend-nick')?.textContent))
      .toEqual(['Sturmtiger', 'Marder', 'olga_T34']);
    fireEvent.change(screen.getByLabelText(i18n.t('friends.filter')), { target: { value: '  OLGA ' } });
    expect(shown().online).toContain(i18n.t('friends.nobodyOnline'));
    expect(shown().offline).toContain('olga_T34');
    fireEvent.change(screen.getByLabelText(i18n.t('friends.filter')), { target: { value: 'nobody' } });
    expect(shown().offline).toContain(i18n.t('friends.noMatch'));
  });

  it.each([
    ['an empty list', list([]), 'online 0 of 0', true],
    ['a limit', list([], { limit: 200 }), 'online 0 of 0 · max 200', false],
  ])('summary and offline section for %s', async (_, data, summary, offline) => {
    shell.on('get_friends', () => data);
    render(<FriendsScreen />);
    await act(flush);
    expect(screen.getByTestId('friends-summary').textContent).toBe(summary);
    if (offline) expect(shown().offline).toContain(i18n.t('friends.empty'));
  });

  it('writes each row\'s status line', async () => {
    const recent = new Date(Date.now() - 5 * 60_000).toISOString();
    shell.on('get_friends', () => list([
      friend(1, 'InBattle', true, { in_battle: true }),
      friend(2, 'Since', true, { online_changed_at: recent }),
      friend(3, 'Gone', false, { last_online: recent, source: 'launcher', clan: { abbrev: 'ZQ', name: null } }),
      friend(4, 'Never', false),
    ]));
    render(<FriendsScreen />);
    await act(flush);
    const status = screen.getAllByTestId('friend-row').map((r) => r.querySelector('.friend-status')?.textContent);
    expect(status).toEqual(['in battle', 'in hangar · online since 5 min ago', 'last seen 5 min ago', 'last seen long ago']);
    const gone = screen.getAllByTestId('friend-row')[2].textContent;
    expect(gone).toContain('[ZQ]');
    expect(gone).toContain('launcher only');
  });

  it('shows a friend\'s vehicle with its tier numeral only while online', async () => {
    const vehicle = { typeCD: 1, name: 'IS-4', nation: 'ussr', level: 10, icon_url: null };
    shell.on('get_friends', () => list([friend(1, 'On', true, { vehicle }), friend(2, 'Off', false, { vehicle })]));
    render(<FriendsScreen />);
    await act(flush);
    const rows = screen.getAllByTestId('friend-row');
    expect(rows[0].querySelector('.friend-vehicle')?.textContent).toBe('X IS-4');
    expect(rows[1].querySelector('.friend-vehicle')).toBeNull();
  });

  it('searches 300 ms after the last keystroke and hides suggestions 150 ms after blur', async () => {
    vi.useFakeTimers();
    shell.on('get_friends', () => list([]));
    shell.on('search_players', () => ({ players: [{ dbid: 5, nick: 'Wolverine', online: true, clan: null }] }));
    render(<FriendsScreen />);
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    const input = screen.getByLabelText(i18n.t('friends.addTitle'));
    fireEvent.change(input, { target: { value: 'wo' } });
    await act(async () => { await vi.advanceTimersByTimeAsync(1000); });
    expect(shell.names()).not.toContain('search_players');
    fireEvent.change(input, { target: { value: 'wol' } });
    await act(async () => { await vi.advanceTimersByTimeAsync(200); });
    fireEvent.change(input, { target: { value: ' wolv ' } });
    await act(async () => { await vi.advanceTimersByTimeAsync(299); });
    expect(shell.names()).not.toContain('search_players');
    await act(async () => { await vi.advanceTimersByTimeAsync(1); });
    expect(shell.calls.filter((c) => c.cmd === 'search_players').map((c) => c.args)).toEqual([{ q: 'wolv' }]);
    expect(screen.getByTestId('friend-hits').textContent).toContain('Wolverine');
    fireEvent.blur(input);
    await act(async () => { await vi.advanceTimersByTimeAsync(149); });
    expect(screen.queryByTestId('friend-hits')).not.toBeNull();
    await act(async () => { await vi.advanceTimersByTimeAsync(1); });
    expect(screen.queryByTestId('friend-hits')).toBeNull();
  });

  it('adds a clicked suggestion\'s nick whatever the input holds, and keeps the focus on press', async () => {
    shell.on('get_friends', () => list([friend(1, 'A', true)]));
    useFriendsStore.setState({ hits: [{ dbid: 5, nick: 'Wolverine', online: true, clan: { abbrev: 'ZQ', name: null } }] });
    shell.on('add_friend', ({ nick }) => friend(5, String(nick), true));
    render(<><AppHeader /><FriendsScreen /></>);
    useAuthStore.setState({ status: 'authed', user: { nickname: 'Me' } });
    await act(flush);
    fireEvent.change(screen.getByLabelText(i18n.t('friends.addTitle')), { target: { value: 'something else' } });
    const hit = screen.getByTestId('friend-hits').firstElementChild!;
    expect(fireEvent.mouseDown(hit)).toBe(false);
    await act(async () => { fireEvent.click(hit); await flush(); });
    expect(shell.calls.find((c) => c.cmd === 'add_friend')?.args).toEqual({ nick: 'Wolverine' });
    expect((screen.getByLabelText(i18n.t('friends.addTitle')) as HTMLInputElement).value).toBe('');
    expect(useUiStore.getState().toasts).toMatchObject([{ kind: 'success', text: 'Wolverine added to friends' }]);
    expect(screen.getByTestId('friends-summary').textContent).toBe('online 2 of 2');
    expect(screen.getByTestId('nav-friends-online').textContent).toBe('2');
  });

  it.each([
    ['a known code', { kind: 'api', message: 'srv', code: 'self_add' }, 'You cannot add yourself'],
    ['an unknown code', { kind: 'api', message: 'Server says no', code: 'odd_code' }, 'Server says no'],
    ['the nick rule', { kind: 'validation', message: 'invalid_nick', code: 'invalid_nick' }, 'auth.errors.invalid_nick'],
  ])('shows an add refused with %s under the form and keeps the input', async (_, error, expected) => {
    shell.on('get_friends', () => list([]));
    shell.on('add_friend', () => Promise.reject(error));
    render(<FriendsScreen />);
    await act(flush);
    const input = screen.getByLabelText(i18n.t('friends.addTitle')) as HTMLInputElement;
    const button = screen.getByRole('button', { name: i18n.t('friends.add') }) as HTMLButtonElement;
    fireEvent.change(input, { target: { value: ' ab ' } });
    expect(button.disabled).toBe(true);
    fireEvent.change(input, { target: { value: ' Abc ' } });
    await act(async () => { fireEvent.submit(input.form!); await flush(); });
    expect(shell.calls.find((c) => c.cmd === 'add_friend')?.args).toEqual({ nick: 'Abc' });
    const text = expected.startsWith('auth.') ? i18n.t(expected) : expected;
    expect(screen.getByTestId('add-error').textContent).toBe(text);
    expect(input.value).toBe(' Abc ');
    expect(input.className).toContain('is-error');
  });

  // The button is disabled below three characters, which keeps the browser's own Enter from
  // submitting; Enter must still submit and let the backend's refusal show at the field.
  it('Enter with a nick under three characters submits and shows the refusal', async () => {
    shell.on('get_friends', () => list([]));
    shell.on('add_friend', () => Promise.reject({ kind: 'validation', message: 'invalid_nick', code: 'invalid_nick' }));
    render(<FriendsScreen />);
    await act(flush);
    const input = screen.getByLabelText(i18n.t('friends.addTitle')) as HTMLInputElement;
    fireEvent.change(input, { target: { value: ' ab ' } });
    await act(async () => { fireEvent.keyDown(input, { key: 'Enter' }); await flush(); });
    expect(shell.calls.filter((c) => c.cmd === 'add_friend').map((c) => c.args)).toEqual([{ nick: 'ab' }]);
    expect(screen.getByTestId('add-error').textContent).toBe(i18n.t('auth.errors.invalid_nick'));
    expect(input.getAttribute('aria-invalid')).toBe('true');
  });

  it('removes at once and toasts a refused removal', async () => {
    shell.on('get_friends', () => list([friend(1, 'A', true), friend(2, 'B', false)]));
    shell.on('remove_friend', ({ dbid }) => (dbid === 2 ? Promise.reject({ kind: 'network', message: 'network error: x' }) : null));
    render(<FriendsScreen />);
    await act(flush);
    const removeButtons = () => screen.getAllByRole('button', { name: i18n.t('friends.remove') });
    await act(async () => { fireEvent.click(removeButtons()[0]); await flush(); });
    expect(screen.getAllByTestId('friend-row')).toHaveLength(1);
    await act(async () => { fireEvent.click(removeButtons()[0]); await flush(); });
    expect(screen.getAllByTestId('friend-row')).toHaveLength(1);
    expect(useUiStore.getState().toasts).toMatchObject([{ kind: 'error', text: i18n.t('auth.errors.network') }]);
  });

  it('renders nicks as text, never as markup', async () => {
    shell.on('get_friends', () => list([friend(1, '<b>x</b>', true)]));
    const { container } = render(<FriendsScreen />);
    await act(flush);
    expect(container.querySelector('b')).toBeNull();
    expect(container.textContent).toContain('<b>x</b>');
  });
});
