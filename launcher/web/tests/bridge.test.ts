import { beforeEach, describe, expect, it } from 'vitest';
import {
  authCommands, clientCommands, friendsCommands, gameCommands, invoke, isAppError, launcherUpdateCommands,
  modsCommands, newsCommands, normalizeError, openLink, settingsCommands, windowCommands,
} from '../src/bridge/bridge';
import { SETTINGS, installFakeShell, type FakeShell } from './fakeShell';

describe('errors', () => {
  it.each([
    ['Command nope not found', { kind: 'other', message: 'Command nope not found' }],
    [new Error('boom'), { kind: 'other', message: 'boom' }],
    [{ code: 'x' }, { kind: 'other', message: '[object Object]' }],
    [null, { kind: 'other', message: 'null' }],
    [42, { kind: 'other', message: '42' }],
  ])('%j becomes kind other', (value, want) => {
    expect(normalizeError(value)).toEqual(want);
  });

  it('passes a backend error through with all its fields', () => {
    const error = { kind: 'rate_limited', message: 'slow down', status: 429, code: 'too_many_requests', retry_after: 3 };
    expect(normalizeError(error)).toBe(error);
    expect(isAppError(Object.create({ kind: 'io', message: 'x' }))).toBe(true);
    expect(isAppError({ kind: 'io' })).toBe(false);
  });

  it('hands a shell refusal to the caller as the plain text it is', async () => {
    const shell = installFakeShell();
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
    expect(shell.names()).toEqual(['nope']);
  });
});

describe('command groups', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });

  it('send each command with its exact argument keys', async () => {
    const sends: Array<[() => Promise<unknown>, string, Record<string, unknown>]> = [
      [() => friendsCommands.list(), 'get_friends', {}],
      [() => friendsCommands.add('Tanker'), 'add_friend', { nick: 'Tanker' }],
      [() => friendsCommands.remove(7), 'remove_friend', { dbid: 7 }],
      [() => friendsCommands.search('ta'), 'search_players', { q: 'ta' }],
      [() => authCommands.register('Nick', 'a@b.c', 'pw'), 'register', { nickname: 'Nick', login: 'a@b.c', password: 'pw' }],
      [() => authCommands.login('a@b.c', 'pw'), 'login', { login: 'a@b.c', password: 'pw' }],
      [() => authCommands.logout(), 'logout', { all: false }],
      [() => authCommands.me(), 'get_me', {}],
      [() => authCommands.changePassword('o', 'n'), 'change_password', { oldPassword: 'o', newPassword: 'n' }],
      [() => authCommands.vehicles(), 'get_vehicles', {}],
      [() => authCommands.medals(), 'get_medals', {}],
      [() => authCommands.sessions(), 'list_sessions', {}],
      [() => authCommands.revokeSession('s1'), 'revoke_session', { id: 's1' }],
      [() => authCommands.reportStart(), 'report_start', {}],
      [() => newsCommands.news(), 'fetch_news', { limit: 10 }],
      [() => newsCommands.news(3), 'fetch_news', { limit: 3 }],
      [() => newsCommands.status(), 'fetch_status', {}],
      [() => newsCommands.ping(), 'measure_ping', {}],
      [() => clientCommands.info(), 'get_client_info', {}],
      [() => clientCommands.check(), 'check_update', {}],
      [() => clientCommands.start(), 'start_update', {}],
      [() => clientCommands.pause(), 'pause_update', {}],
      [() => clientCommands.resume(), 'resume_update', {}],
      [() => clientCommands.cancel(), 'cancel_update', {}],
      [() => clientCommands.verify(), 'verify_files', {}],
      [() => gameCommands.launch(), 'launch_game', {}],
      [() => gameCommands.playTime(), 'get_play_time', {}],
      [() => gameCommands.openInstallDir(), 'open_install_dir', {}],
      [() => gameCommands.pickInstallDir(), 'pick_install_dir', {}],
      [() => gameCommands.inspectInstallDir('D:\\G'), 'inspect_install_dir', { path: 'D:\\G' }],
      [() => launcherUpdateCommands.check(), 'check_launcher_update', {}],
      [() => launcherUpdateCommands.install(), 'install_launcher_update', {}],
      [() => settingsCommands.get(), 'get_settings', {}],
      [() => settingsCommands.set(SETTINGS), 'set_settings', { settings: SETTINGS }],
      [() => settingsCommands.appInfo(), 'get_app_info', {}],
      [() => modsCommands.list(), 'mods_list', {}],
      [() => modsCommands.install('hd'), 'mod_install', { slug: 'hd' }],
      [() => modsCommands.uninstall('hd'), 'mod_uninstall', { slug: 'hd' }],
      [() => windowCommands.show(), 'plugin:window|show', { label: 'main' }],
      [() => windowCommands.minimize(), 'plugin:window|minimize', { label: 'main' }],
      [() => windowCommands.close(), 'plugin:window|close', { label: 'main' }],
    ];
    for (const [send, cmd] of sends) {
      shell.on(cmd, () => 'ok');
      await send();
    }
    expect(shell.calls).toEqual(sends.map(([, cmd, args]) => ({ cmd, args })));
  });

  it('return the failure unchanged', async () => {
    const error = { kind: 'validation', message: 'game_running', code: 'game_running' };
    shell.on('launch_game', () => Promise.reject(error));
    await expect(gameCommands.launch()).rejects.toBe(error);
  });

  it('openLink leaves out the opener key unless one is given', async () => {
    shell.on('plugin:opener|open_url', () => null);
    await openLink('https://example.org/');
    await openLink('mailto:a@b.c', 'firefox');
    expect(shell.calls.map((c) => c.args)).toEqual([
      { url: 'https://example.org/' },
      { url: 'mailto:a@b.c', with: 'firefox' },
    ]);
  });
});
