import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AccountScreen, premiumActive, profileLine } from '../src/account/AccountScreen';
import { classChips, type Hangar, hangarSummary, nationChips, type Vehicle, vehicleTooltip } from '../src/account/HangarTab';
import { type Medal, medalBadge } from '../src/account/MedalsTab';
import { passwordFormErrors } from '../src/account/PasswordForm';
import { tierNumeral } from '../src/account/tiers';
import { i18n, setupI18n } from '../src/i18n/i18n';
import { resetAuthStore, useAuthStore } from '../src/stores/auth';
import { resetUiStore, useUiStore } from '../src/stores/ui';
import { type FakeShell, flush, installFakeShell } from './fakeShell';

let shell: FakeShell;
const t = (k: string, o?: Record<string, unknown>) => i18n.t(k, o);

const USER = {
  nickname: 'Commander', dbid: 1, login: 'commander@korvane.pro', created_at: '2026-07-30T10:00:00Z',
  has_played: true, premium_until: '2099-12-31T00:00:00Z', credits: 1250000, gold: 2500, free_xp: 12300,
  global_rating: 4512, vehicles: 14, play_time_seconds: 3600, battles: 2431, banned: false,
};

function vehicle(invID: number, nation: string, klass: string, extra: Partial<Vehicle> = {}): Vehicle {
  return {
    invID, typeCD: invID * 10, key: `k${invID}`, name: `Tank ${invID}`, shortName: null, nation, nationName: null,
    level: 5, class: klass, premium: false, crew: 0, locked: false, mastery: 0, mastery_icon_url: null,
    icon_url: null, class_icon_url: null, nation_icon_url: null, ...extra,
  };
}

function hangar(vehicles: Vehicle[], extra: Partial<Hangar> = {}): Hangar {
  return {
    dbid: 1, has_played: true, count: vehicles.length, slots: 20, by_nation: {}, by_class: {}, by_level: {},
    mastery_counts: {}, vehicles, ...extra,
  };
}

function signIn(user: Record<string, unknown> = USER, offline = false) {
  useAuthStore.setState({ status: 'authed', user, offline });
}

const tab = (name: string) => act(async () => {
  fireEvent.click(screen.getByRole('button', { name: i18n.t(`account.tab.${name}`) }));
  await flush();
});

beforeEach(async () => {
  setupI18n();
  await i18n.changeLanguage('en');
  resetAuthStore();
  resetUiStore();
  shell = installFakeShell();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('tier numerals', () => {
  it.each([[0, ''], [1, 'I'], [4, 'IV'], [9, 'IX'], [10, 'X'], [11, ''], [-1, ''], [2.5, ''], [null, '']])(
    'tier %s gives "%s"', (level, numeral) => expect(tierNumeral(level)).toBe(numeral));
});

describe('hangar rules', () => {
  it.each([
    ['no mastery counts', {}, '3 of 20 slots'],
    ['counts without aces', { '1': 2 }, '3 of 20 slots · aces: 0'],
    ['aces', { '4': 2, '1': 1 }, '3 of 20 slots · aces: 2'],
  ])('summary with %s', (_, mastery_counts, expected) => {
    const data = hangar([vehicle(1, 'ussr', 'SPG'), vehicle(2, 'ussr', 'SPG'), vehicle(3, 'ussr', 'SPG')], { mastery_counts });
    expect(hangarSummary(data, t)).toBe(expected);
  });

  it.each([
    ['tier 8 with crew', { level: 8, crew: 4 }, 'Tank 1 · Heavy tank · tier VIII · crew 4'],
    ['tier 0, no crew', { level: 0 }, 'Tank 1 · Heavy tank · tier '],
    ['tier 11', { level: 11 }, 'Tank 1 · Heavy tank · tier '],
  ])('tooltip of %s', (_, extra, expected) => {
    expect(vehicleTooltip(vehicle(1, 'ussr', 'heavyTank', extra), t)).toBe(expected);
  });

  it('orders nation chips by first occurrence and class chips by class, unknown first', () => {
    const vs = [vehicle(1, 'usa', 'SPG'), vehicle(2, 'germany', 'lightTank'), vehicle(3, 'usa', 'wheeled'),
      vehicle(4, 'ussr', 'heavyTank')];
    expect(nationChips(vs).map((v) => v.nation)).toEqual(['usa', 'germany', 'ussr']);
    expect(classChips(vs).map((v) => v.class)).toEqual(['wheeled', 'lightTank', 'heavyTank', 'SPG']);
  });
});

describe('profile rules', () => {
  const now = Date.parse('2026-09-17T12:00:00Z');
  it.each([
    ['a future date', '2026-12-31T00:00:00Z', true],
    ['a past date', '2026-01-01T00:00:00Z', false],
    ['an unparsable text', 'soon', false],
    ['none', null, false],
  ])('premium with %s', (_, until, active) => expect(premiumActive(until, now)).toBe(active));

  it.each([
    ['everything', USER, `DBID: 1 · commander@korvane.pro · since ${new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'long', year: 'numeric' }).format(Date.parse(USER.created_at))}`],
    ['dbid 0 and nothing else', { nickname: 'N', dbid: 0 }, 'DBID: —'],
    ['no dbid, a login', { nickname: 'N', login: 'x' }, 'DBID: — · x'],
  ])('line with %s', (_, user, expected) => expect(profileLine(user, t, 'en')).toBe(expected));

  it.each([
    ['badge for a repeated medal', { single: false, value: 3 }, '×3'],
    ['none for value 1', { single: false, value: 1 }, null],
    ['none for a single medal', { single: true, value: 5 }, null],
    ['grouped thousands', { single: false, value: 1200 }, '×1,200'],
  ])('medal: %s', (_, extra, expected) => {
    const medal = { block: 'b', record: 'r', name: 'n', descr: '', icon_url: null, ...extra } as Medal;
    expect(medalBadge(medal, 'en')).toBe(expected);
  });
});

describe('password form', () => {
  it.each([
    ['empty current and 7 characters', '', 'abcdefg', 'abcdefg', { old: 'auth.errors.required', new: 'auth.errors.invalid_password' }],
    ['eight digits', 'old', '12345678', '12345678', { new: 'auth.errors.weak_password' }],
    ['the login in other case', 'old', 'COMMANDER@korvane.pro', 'COMMANDER@korvane.pro', { new: 'auth.errors.weak_password' }],
    ['129 characters', 'old', 'a'.repeat(129), 'a'.repeat(129), { new: 'auth.errors.invalid_password' }],
    ['a different repeat', 'old', 'good-pass-1', 'good-pass-2', { repeat: 'auth.errors.password_mismatch' }],
    ['all fine', 'old', 'good-pass-1', 'good-pass-1', {}],
  ])('%s', (_, old, next, repeat, expected) => {
    expect(passwordFormErrors(old, next, repeat, ' commander@korvane.pro ')).toEqual(expected);
  });

  async function submit(old: string, next: string, repeat = next) {
    const [oldField, newField, repeatField] = screen.getAllByLabelText(/password/i).filter((e) => e.tagName === 'INPUT');
    fireEvent.change(oldField, { target: { value: old } });
    fireEvent.change(newField, { target: { value: next } });
    fireEvent.change(repeatField, { target: { value: repeat } });
    await act(async () => {
      fireEvent.submit(screen.getByTestId('password-form'));
      await flush();
    });
    return { oldField, newField, repeatField };
  }
  const fieldErrors = () => [...document.querySelectorAll('.field-error')].map((e) => e.textContent);

  it('sends nothing while a check fails, and the typed values untrimmed when all pass', async () => {
    signIn();
    shell.on('change_password', () => null);
    render(<AccountScreen />);
    await submit('x', '1234567');
    expect(fieldErrors()).toEqual([i18n.t('auth.errors.invalid_password')]);
    expect(shell.names()).not.toContain('change_password');
    const fields = await submit(' old ', ' new-pass-1 ');
    expect(shell.calls.at(-1)).toEqual({ cmd: 'change_password', args: { oldPassword: ' old ', newPassword: ' new-pass-1 ' } });
    expect(useUiStore.getState().toasts).toMatchObject([{ kind: 'success', text: i18n.t('account.passwordChanged') }]);
    expect([fields.oldField, fields.newField, fields.repeatField].map((f) => (f as HTMLInputElement).value)).toEqual(['', '', '']);
  });

  it('places each refusal where it belongs and replaces the earlier one', async () => {
    signIn();
    render(<AccountScreen />);
    const refusals: Array<[unknown, string[], string | null]> = [
      [{ kind: 'api', status: 401, message: 'no', code: 'invalid_credentials' }, [i18n.t('account.wrongCurrentPassword')], null],
      [{ kind: 'api', status: 400, message: 'weak', code: 'weak_password' }, [i18n.t('auth.errors.weak_password')], null],
      [{ kind: 'unauthorized', message: 'unauthorized' }, [], i18n.t('auth.errors.auth_required')],
      [{ kind: 'network', message: 'network error: x' }, [], i18n.t('auth.errors.network')],
    ];
    for (const [error, fields, form] of refusals) {
      shell.on('change_password', () => Promise.reject(error));
      const { newField } = await submit('old-pass', 'new-pass-1');
      const formError = screen.queryByTestId('password-form-error');
      expect(fieldErrors().filter((e) => e !== formError?.textContent)).toEqual(fields);
      expect(formError?.textContent ?? null).toBe(form);
      expect((newField as HTMLInputElement).value).toBe('new-pass-1');
    }
  });
});

describe('account view', () => {
  it('draws nothing without a user', () => {
    const { container } = render(<AccountScreen />);
    expect(container.innerHTML).toBe('');
  });

  it('shows the profile: statistics, premium, the larger play time', () => {
    signIn({ ...USER, credits: null, play_time_seconds: 60 });
    useAuthStore.setState({ localPlaySeconds: 7200 });
    render(<AccountScreen />);
    const stats = [...document.querySelectorAll('.stat')].map((s) => s.getAttribute('title'));
    expect(stats).toEqual(['—', '2,500', '12,300', '4,512', '14', '2,431', '2 h 0 min']);
    expect(screen.getByTestId('premium').textContent).toMatch(/^Premium until /);
    expect(screen.queryByRole('status')).toBeNull();
  });

  it.each([
    ['a ban with date and reason', { banned: true, ban_until: '2027-01-02T00:00:00Z', ban_reason: 'cheats' }, false,
      ['Account is banned until 2 January 2027 · Reason: cheats']],
    ['a player who has not played', { has_played: false }, false, ['account.notPlayed']],
    ['the same, offline', { has_played: false }, true, ['common.offline']],
    ['a profile error', { profile_error: 'down' }, false, ['account.profileUnavailable']],
  ])('notices for %s', (_, extra, offline, notices) => {
    signIn({ ...USER, ...extra }, offline);
    render(<AccountScreen />);
    const texts = [...document.querySelectorAll('.ban-strip, [role=status]')].map((e) => e.textContent);
    expect(texts).toEqual(notices.map((n) => i18n.t(n)));
  });

  it('signs out to guest even when the command fails, and shows nothing of it', async () => {
    signIn();
    shell.on('logout', () => Promise.reject({ kind: 'network', message: 'network error: x' }));
    const onError = vi.fn();
    window.addEventListener('unhandledrejection', onError);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    render(<AccountScreen />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: i18n.t('account.logout') }));
      await flush();
    });
    window.removeEventListener('unhandledrejection', onError);
    expect(shell.calls.at(-1)).toEqual({ cmd: 'logout', args: { all: false } });
    expect(useAuthStore.getState()).toMatchObject({ status: 'guest', user: null, error: null });
    expect(onError).not.toHaveBeenCalled();
    expect(useUiStore.getState().toasts).toEqual([]);
  });

  it('loads the hangar each time its tab is shown and filters by nation and class', async () => {
    signIn();
    shell.on('get_vehicles', () => hangar([
      vehicle(1, 'ussr', 'heavyTank', { nationName: 'USSR', level: 10, mastery: 4 }),
      vehicle(2, 'germany', 'heavyTank', { premium: true, shortName: 'Tiger' }),
      vehicle(3, 'ussr', 'SPG', { invID: 0, typeCD: 77, locked: true }),
    ], { by_nation: { ussr: 2 } }));
    render(<AccountScreen />);
    await tab('hangar');
    const titles = () => screen.queryAllByTestId('vehicle').map((v) => v.querySelector('.vehicle-title')?.textContent);
    expect(titles()).toEqual(['Tank 1', 'Tiger', 'Tank 3']);
    const chips = [...document.querySelectorAll('.chip')].map((c) => c.textContent);
    expect(chips).toEqual(['All nations', 'USSR2', 'germany', '', '']);
    const chip = (text: string) => [...document.querySelectorAll('.chip')].find((c) => c.textContent === text)!;
    fireEvent.click(chip('USSR2'));
    expect(titles()).toEqual(['Tank 1', 'Tank 3']);
    fireEvent.click(screen.getByTitle('SPG'));
    expect(titles()).toEqual(['Tank 3']);
    fireEvent.click(chip('germany'));
    expect(screen.getByText(i18n.t('hangar.empty'))).toBeTruthy();
    expect(document.querySelectorAll('.chip')).toHaveLength(5);
    await tab('profile');
    await tab('hangar');
    expect(shell.names().filter((n) => n === 'get_vehicles')).toHaveLength(2);
    expect(titles()).toEqual(['Tank 1', 'Tiger', 'Tank 3']);
  });

  it('keeps the last hangar through a failed refresh and falls back to the empty record first', async () => {
    signIn();
    shell.on('get_vehicles', () => Promise.reject({ kind: 'api', message: 'x', code: 'profile_unavailable' }));
    render(<AccountScreen />);
    await tab('hangar');
    expect(screen.getByRole('status').textContent).toBe(i18n.t('hangar.unavailable'));
    expect(screen.getByText('0 of 0 slots')).toBeTruthy();
    shell.on('get_vehicles', () => hangar([vehicle(1, 'ussr', 'SPG')]));
    await act(async () => { fireEvent.click(screen.getByRole('button', { name: i18n.t('account.refresh') })); await flush(); });
    expect(screen.queryByRole('status')).toBeNull();
    shell.on('get_vehicles', () => Promise.reject({ kind: 'network', message: 'network error: x' }));
    await act(async () => { fireEvent.click(screen.getByRole('button', { name: i18n.t('account.refresh') })); await flush(); });
    expect(screen.getByRole('status').textContent).toBe(i18n.t('auth.errors.network'));
    expect(screen.getAllByTestId('vehicle')).toHaveLength(1);
  });

  it('shows the placeholders until the first answer and drops an answer after the tab was left', async () => {
    signIn();
    let answer!: (v: unknown) => void;
    shell.on('get_medals', () => new Promise((r) => (answer = r)));
    render(<AccountScreen />);
    await tab('medals');
    expect(document.querySelectorAll('.skeleton')).toHaveLength(12);
    await tab('profile');
    await act(async () => { answer({ has_played: false }); await flush(); });
    expect(screen.getByTestId('profile')).toBeTruthy();
  });

  it('draws the medals: mastery counts, the aces, badges and the empty text', async () => {
    signIn();
    shell.on('get_medals', () => ({
      dbid: 1, has_played: true, total: 3,
      medals: [
        { block: 'a', record: 'kolobanov', name: 'Kolobanov', descr: 'd1', single: false, value: 2, icon_url: null },
        { block: 'a', record: 'warrior', name: 'Warrior', descr: 'd2', single: true, value: 5, icon_url: null },
      ],
      mastery: { ace: 1, first_class: 2, second_class: 3, third_class: 1200 },
      mastery_levels: [{ level: 4, name: 'Ace', icon_url: 'https://x/ace.png' }],
      mastery_vehicles: [{ typeCD: 1, level: 4, name: 'IS-4', nation: 'ussr', icon_url: null, mastery_icon_url: null },
        { typeCD: 2, level: 3, name: 'T-34', nation: 'ussr', icon_url: null, mastery_icon_url: null }],
    }));
    render(<AccountScreen />);
    await tab('medals');
    const entries = [...document.querySelectorAll('.mastery-entry')].map((e) => [e.getAttribute('title'), e.textContent]);
    expect(entries).toEqual([['Ace Tanker', '1'], ['1st class', '32'], ['2nd class', '23'], ['3rd class', '11,200']]);
    expect(document.querySelectorAll('.ace-chip')).toHaveLength(1);
    expect(screen.getAllByTestId('medal').map((m) => m.textContent)).toEqual(['Kolobanov×2', 'Warrior']);
    shell.on('get_medals', () => ({ dbid: 1, has_played: true, total: 0, medals: [], mastery: { ace: 0, first_class: 0, second_class: 0, third_class: 0 }, mastery_levels: [], mastery_vehicles: [] }));
    await act(async () => { fireEvent.click(screen.getByRole('button', { name: i18n.t('account.refresh') })); await flush(); });
    expect(screen.getByText(i18n.t('medals.empty'))).toBeTruthy();
  });

  it('hides a picture that fails to load and keeps its place', async () => {
    signIn();
    shell.on('get_vehicles', () => hangar([vehicle(1, 'ussr', 'SPG', { icon_url: 'https://x/broken.png' })]));
    render(<AccountScreen />);
    await tab('hangar');
    const picture = document.querySelector('.vehicle-pic') as HTMLImageElement;
    expect(picture.getAttribute('loading')).toBe('lazy');
    fireEvent.error(picture);
    expect((document.querySelector('.vehicle-pic') as HTMLImageElement).style.visibility).toBe('hidden');
  });
});
