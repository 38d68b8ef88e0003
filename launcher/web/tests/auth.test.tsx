import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { AuthScreen } from '../src/auth/AuthScreen';
import { passwordRule, passwordStrength, registerErrors } from '../src/auth/rules';
import { i18n, setupI18n } from '../src/i18n/i18n';
import { resetAuthStore, useAuthStore } from '../src/stores/auth';
import { OFFLINE_STATUS, resetUiStore, useUiStore } from '../src/stores/ui';
import { type FakeShell, flush, installFakeShell } from './fakeShell';

describe('passwordRule', () => {
  it.each([
    ['7 units', 'abcdefg', undefined, 'auth.errors.invalid_password'],
    ['8 letters', 'abcdefgh', undefined, null],
    ['128 units', 'a'.repeat(128), undefined, null],
    ['129 units', 'a'.repeat(129), undefined, 'auth.errors.invalid_password'],
    ['a surrogate pair counts two', '\u{1F600}'.repeat(64), undefined, null],
    ['65 surrogate pairs', '\u{1F600}'.repeat(65), undefined, 'auth.errors.invalid_password'],
    ['eight digits', '12345678', undefined, 'auth.errors.weak_password'],
    ['the login in another case', 'Commander1', 'commander1', 'auth.errors.weak_password'],
    ['the login with blanks around', 'commander1', '  commander1 ', 'auth.errors.weak_password'],
    ['an empty login', 'commander1', '', null],
  ])('%s', (_what, password, login, want) => {
    expect(passwordRule(password, login)).toBe(want);
  });
});

describe('passwordStrength', () => {
  it.each([
    ['', 0],
    ['abc', 1],
    ['abcdefgh', 1],
    ['abcdefgh1', 2],
    ['abcdefgH1', 3],
    ['Abcdefg1!x', 4],
    ['Abcdefghijk1!', 4],
  ])('%j is level %i', (password, level) => {
    expect(passwordStrength(password)).toBe(level);
  });
});

describe('registerErrors', () => {
  const good = { nickname: ' Tanker_1 ', login: 'a.b+c@d.e', password: 'Secret-pass1', password2: 'Secret-pass1', rules: true };
  it.each([
    ['all good', {}, {}],
    ['everything empty', { nickname: '', login: '', password: '', password2: '', rules: false },
      { nickname: 'auth.errors.required', login: 'auth.errors.required', password: 'auth.errors.required', rules: 'auth.errors.rules_required' }],
    ['a repeat without a password', { password: '', password2: 'x' },
      { password: 'auth.errors.required', password2: 'auth.errors.password_mismatch' }],
    ['a two-letter nickname', { nickname: 'ab' }, { nickname: 'auth.errors.invalid_nick' }],
    ['a hyphen in the nickname', { nickname: 'tank-er' }, { nickname: 'auth.errors.invalid_nick' }],
    ['a Cyrillic nickname', { nickname: 'Танкист' }, { nickname: 'auth.errors.invalid_nick' }],
    ['an inner blank in the login', { login: 'a b@c.d' }, { login: 'auth.errors.invalid_login' }],
  ])('%s', (_what, patch, want) => {
    expect(registerErrors({ ...good, ...patch })).toEqual(want);
  });
});

describe('sign-in screen', () => {
  let shell: FakeShell;
  beforeEach(async () => {
    setupI18n();
    await i18n.changeLanguage('en');
    resetAuthStore();
    resetUiStore();
    useAuthStore.setState({ status: 'guest' });
    shell = installFakeShell();
    shell.on('fetch_status', () => ({ ...OFFLINE_STATUS, online: true }));
    shell.on('measure_ping', () => 5);
  });
  afterEach(cleanup);

  const type = (label: string, value: string, index = 0) =>
    fireEvent.change(screen.getAllByLabelText(label)[index], { target: { value } });
  const sent = () => shell.calls.map((c) => c.cmd).filter((c) => c === 'login' || c === 'register');

  async function open(mode: 'login' | 'register' = 'login') {
    render(<AuthScreen />);
    await act(flush);
    if (mode === 'register') fireEvent.click(screen.getByText('Create account'));
  }

  it('asks the server status when it appears', async () => {
    await open();
    expect(shell.calls.map((c) => c.cmd)).toEqual(['fetch_status', 'measure_ping']);
  });

  it('registration with every field empty shows four errors and sends nothing', async () => {
    await open('register');
    fireEvent.click(screen.getByText('CREATE ACCOUNT'));
    await act(flush);
    expect(screen.getAllByText('Required')).toHaveLength(3);
    expect(screen.getByText('You must accept the rules')).toBeTruthy();
    expect(sent()).toEqual([]);
  });

  it('a taken nickname shows at the nickname field and the texts stay', async () => {
    shell.on('register', () => Promise.reject({ kind: 'api', message: 'nick taken', code: 'nick_taken', status: 409 }));
    await open('register');
    type('In-game nickname', '  Tanker ');
    type('Login or e-mail', 'tanker@example.com');
    type('Password', 'Secret-pass1', 0);
    type('Repeat password', 'Secret-pass1');
    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.click(screen.getByText('CREATE ACCOUNT'));
    await act(flush);
    expect(shell.calls.find((c) => c.cmd === 'register')?.args).toEqual({
      nickname: 'Tanker', login: 'tanker@example.com', password: 'Secret-pass1',
    });
    const nickname = screen.getByLabelText('In-game nickname') as HTMLInputElement;
    expect(nickname.closest('.field')?.textContent).toContain('This nickname is taken');
    expect(nickname.value).toBe('  Tanker ');
    expect(screen.queryByRole('alert')).toBeNull();
    type('In-game nickname', 'Tanker2');
    expect(screen.queryByText('This nickname is taken')).toBeNull();
  });

  it('a network failure on sign-in shows in the form box, not at a field', async () => {
    shell.on('login', () => Promise.reject({ kind: 'network', message: 'network error: refused' }));
    await open();
    type('Login or e-mail', ' commander ');
    type('Password', 'pw');
    fireEvent.click(screen.getByText('SIGN IN'));
    await act(flush);
    expect(screen.getByRole('alert').textContent).toBe('Server unreachable. Check your connection.');
    expect(shell.calls.find((c) => c.cmd === 'login')?.args).toEqual({ login: 'commander', password: 'pw' });
  });

  it.each([
    ['sign-in', 'login', 'SIGN IN'],
    ['registration', 'register', 'CREATE ACCOUNT'],
  ] as const)('the %s button shows the busy ring while the request runs', async (_what, mode, label) => {
    shell.on(mode, () => new Promise(() => {}));
    await open(mode);
    if (mode === 'login') {
      type('Login or e-mail', 'commander');
      type('Password', 'pw');
    } else {
      type('In-game nickname', 'Tanker');
      type('Login or e-mail', 'tanker@example.com');
      type('Password', 'Secret-pass1', 0);
      type('Repeat password', 'Secret-pass1');
      fireEvent.click(screen.getByRole('checkbox'));
    }
    const submit = screen.getByText(label).closest('button')!;
    expect(submit.querySelector('.spinner')).toBeNull();
    fireEvent.click(submit);
    await act(flush);
    expect(submit.disabled).toBe(true);
    expect(submit.querySelector('.spinner')).not.toBeNull();
  });

  it('an empty sign-in sends nothing', async () => {
    await open();
    fireEvent.click(screen.getByText('SIGN IN'));
    await act(flush);
    expect(screen.getAllByText('Required')).toHaveLength(2);
    expect(sent()).toEqual([]);
  });

  it('starts a form empty after a switch of mode', async () => {
    await open('register');
    type('In-game nickname', 'Tanker');
    fireEvent.click(screen.getByText('Sign in', { selector: '.auth-switch button' }));
    fireEvent.click(screen.getByText('Create one'));
    expect((screen.getByLabelText('In-game nickname') as HTMLInputElement).value).toBe('');
  });

  it('the rules link opens outside and leaves the box as it was', async () => {
    shell.on('plugin:opener|open_url', () => Promise.reject('refused'));
    await open('register');
    fireEvent.click(screen.getByText('server rules'));
    await act(flush);
    expect((screen.getByRole('checkbox') as HTMLInputElement).checked).toBe(false);
    expect(shell.calls.at(-1)?.cmd).toBe('plugin:opener|open_url');
  });

  it('closed registration hides the tab, leaves the form and makes "Create one" do nothing', async () => {
    await open('register');
    act(() => useUiStore.getState().setServer({ ...OFFLINE_STATUS, online: true, registration_open: false }));
    expect(screen.queryByText('Create account')).toBeNull();
    expect(screen.getByTestId('login-form')).toBeTruthy();
    expect(screen.getByText(/Registration is temporarily closed/)).toBeTruthy();
    fireEvent.click(screen.getByText('Create one'));
    expect(screen.getByTestId('login-form')).toBeTruthy();
  });

  it('counts registration open when the status poll failed', async () => {
    shell.on('fetch_status', () => Promise.reject('down'));
    await open('register');
    expect(screen.getByTestId('register-form')).toBeTruthy();
  });

  it('shows a credential-store failure under the form', async () => {
    useAuthStore.setState({ error: { kind: 'keyring', message: 'credential storage error: locked' } });
    await open();
    expect(screen.getByText('credential storage error: locked')).toBeTruthy();
  });

  it('shows the strength as the password is typed', async () => {
    await open('register');
    type('Password', 'Abcdefg1!x', 0);
    expect(screen.getByTestId('strength').dataset.level).toBe('4');
    expect(screen.getByTestId('strength').textContent).toBe('Strong');
    type('Password', 'abcdefgh', 0);
    expect(screen.getByTestId('strength').textContent).toBe('Weak');
  });
});
