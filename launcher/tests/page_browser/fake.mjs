// A scripted backend for Chromium runs of the page. The page's files and the shell's bridge
// script come from krvn-pagehost's asset table (so the policy headers are the real ones); every
// command the page sends is answered from a table of replies per scenario, and the test pushes
// events into the page. The page's clock is Playwright's fake clock, so the 4 s, 30 s and 300 ms
// rules are stepped, not waited for.
//
//   const fake = await launchFake(hostBin, webDir, 'en-GB', signedIn({ get_client_info: ... }));
//   await fake.open();
//   fake.emit('update://state', { state: 'Ready' });
//   await fake.clock.runFor(4000);
//
// A reply is a value (sent back as the answer), `fail(error)` (sent back as the rejection), a
// function of (args, fake) giving either, or a promise of either. `fake.hold(cmd)` keeps the
// next answer of that command back until the returned function is called.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { ORIGIN, serveAssets, startBrowser, startHost } from './host.mjs';

const FAILURE = Symbol('failure');

export function fail(error) {
  return { [FAILURE]: typeof error === 'string' ? { kind: 'validation', message: error, code: error } : error };
}

export const SETTINGS = {
  install_dir: '/home/player/Games/Korvane',
  language: 'auto',
  download_limit_kbps: 0,
  download_threads: 4,
  minimize_on_launch: true,
  api_base_override: '',
  game_language: 'en',
  report_game_errors: true,
  use_relay: false,
  vulkan_dxvk: false,
  discord_presence: true,
};

export const APP_INFO = {
  version: '0.1.25', mock: true, mock_cdn: true, api_base: 'http://127.0.0.1:9/launcher/api/v1',
  game_host: '127.0.0.1', game_port: 20014, default_install_dir: '/home/player/Games/Korvane',
};

export const USER = {
  id: 7, dbid: 1000007, nickname: 'Commander', login: 'commander@korvane.pro', created_at: '2025-03-01T10:00:00Z',
  has_played: true, premium_until: null, credits: 1250000, gold: 3400, free_xp: 52000, global_rating: 6120,
  vehicles: 42, play_time_seconds: 360000, battles: 5120, banned: false, ban_until: null, ban_reason: null,
  profile_error: null, extra: null,
};

export const STATUS = {
  online: true, players: 1834, in_battle: 612, login_address: '127.0.0.1:20014', registration_open: true,
  version: '0.9.22', launcher: null, relay: { name: 'NL-1', login_address: '127.0.0.1:20015', voice_host: null },
};

export function clientInfo(state, extra = {}) {
  return {
    ...state,
    local_version: '1.4.0', remote_version: '1.4.0', install_dir: SETTINGS.install_dir,
    installed_size: 16_106_127_360, total_size: 16_106_127_360, pending_size: 0, pending_files: 0,
    exe_present: true, game_language: 'en', game_language_applied: 'en', game_language_partial: false,
    game_languages: [
      { code: 'ru', name: 'Русский', switch_size: 157_286_400, current: false },
      { code: 'en', name: 'English', switch_size: 0, current: true },
    ],
    text_override: false,
    optional_overlays: [{ id: 'dxvk', name: 'Vulkan', total_size: 41_943_040, switch_size: 41_943_040,
      available: true, wanted: false, applied: false }],
    optional_deferred: false, vulkan_available: true,
    ...extra,
  };
}

export const LAUNCHER_CURRENT = {
  current: '0.1.25', available: false, version: null, notes: null, pub_date: null, size: null,
  mandatory: false, min_version: null, must_update: false,
};

export const NEWS = {
  from_cache: false,
  items: [1, 2, 3, 4].map((n) => ({
    id: n, tag: n === 1 ? 'ВАЖНОЕ' : 'НОВОСТИ', title: `Patch notes ${n}`, excerpt: `What changed in part ${n}.`,
    body: `What changed in part ${n}.\n\nMore text.`, body_url: null, image_url: null,
    published_at: `2026-12-0${n}T10:00:00Z`, updated_at: null, pinned: n === 1,
  })),
};

// What a backend answers when the player has no session: enough for the sign-in screen.
export function guest(overrides = {}) {
  return {
    get_settings: SETTINGS,
    get_app_info: APP_INFO,
    get_me: { user: null, offline: false },
    report_start: null,
    fetch_status: STATUS,
    measure_ping: 42,
    check_launcher_update: LAUNCHER_CURRENT,
    get_client_info: clientInfo({ state: 'Ready' }),
    check_update: clientInfo({ state: 'Ready' }),
    app_set_language: null,
    set_settings: (args) => args.settings,
    fetch_news: NEWS,
    get_play_time: { local_seconds: 0 },
    get_friends: { dbid: USER.dbid, has_played: true, count: 0, online: 0, limit: 100, friends: [] },
    'plugin:window|show': null,
    'plugin:window|minimize': null,
    'plugin:window|close': null,
    'plugin:window|start_dragging': null,
    'plugin:opener|open_url': null,
    ...overrides,
  };
}

export function signedIn(overrides = {}) {
  return guest({ get_me: { user: USER, offline: false }, ...overrides });
}

export async function launchFake(hostBin, webDir, locale, scenario) {
  const home = mkdtempSync(path.join(tmpdir(), 'krvn-fake-'));
  // The host is only the asset table and the bridge script here; its backend is never called.
  const host = startHost(hostBin, home);
  await host.ready;
  const { profile, context, page, consoleErrors } = await startBrowser(webDir, locale);

  const replies = { ...scenario };
  const held = new Map();
  const calls = [];
  const fake = {
    page, context, calls, consoleErrors, clock: page.clock, replies,
    // Names of the commands sent so far, in order; `log` also holds answers and events.
    log: [],
    sent: (cmd) => calls.filter((c) => c.cmd === cmd),
    reply(cmd, value) { replies[cmd] = value; },
    hold(cmd) {
      let release;
      const gate = new Promise((r) => (release = r));
      held.set(cmd, gate);
      return () => release();
    },
    async emit(event, payload) {
      fake.log.push(`event ${event}`);
      await page.evaluate(([e, p]) => window.__KRVN_IPC__.event(e, p), [event, payload]);
    },
    // Waits (in real time) until the page has sent `cmd` at least `count` times.
    async waitForCall(cmd, count = 1, timeoutMs = 20000) {
      const until = Date.now() + timeoutMs;
      while (fake.sent(cmd).length < count) {
        if (Date.now() > until) throw new Error(`the page did not send ${cmd} (${count}x); sent: ${calls.map((c) => c.cmd).join(', ')}`);
        await new Promise((r) => setTimeout(r, 20));
      }
      return fake.sent(cmd)[count - 1];
    },
    async open() {
      await page.goto(`${ORIGIN}/index.html`);
    },
    async close() {
      await context.close();
      await host.stop();
      rmSync(home, { recursive: true, force: true });
      rmSync(profile, { recursive: true, force: true });
    },
  };

  async function answer(cmd, args) {
    const gate = held.get(cmd);
    if (gate) {
      held.delete(cmd);
      await gate;
    }
    if (cmd === 'plugin:event|listen') return { ok: calls.filter((c) => c.cmd === cmd).length };
    if (cmd === 'plugin:event|unlisten') return { ok: null };
    if (!(cmd in replies)) return { err: `Command ${cmd} not found` };
    let reply = replies[cmd];
    try {
      if (typeof reply === 'function') reply = await reply(args, fake);
      reply = await reply;
    } catch (e) {
      return { err: e?.[FAILURE] ?? String(e) };
    }
    if (reply && typeof reply === 'object' && FAILURE in reply) return { err: reply[FAILURE] };
    return { ok: reply ?? null };
  }

  await page.exposeBinding('__krvnPost', async (_source, text) => {
    const { id, cmd, args } = JSON.parse(text);
    calls.push({ cmd, args });
    fake.log.push(`call ${cmd}`);
    const out = await answer(cmd, args);
    fake.log.push(`answer ${cmd}`);
    const ok = 'ok' in out;
    await page.evaluate(([i, o, v]) => window.__KRVN_IPC__.reply(i, o, v), [id, ok, ok ? out.ok : out.err])
      .catch(() => {});
  });
  const { script } = await host.request({ bridge: true });
  await page.addInitScript(`
    window.webkit = { messageHandlers: { krvn: { postMessage: (t) => window.__krvnPost(t) } } };
    ${script}`);
  await serveAssets(page, host);
  await page.clock.install();
  return fake;
}
