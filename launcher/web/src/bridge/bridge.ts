// The page's side of the backend: the command call, the error value, the command groups, links,
// the window's own commands and the event subscriptions.
import { transport, type ShellEvent, type Unlisten } from './transport';

export interface AppError {
  kind: string;
  message: string;
  status?: number;
  code?: string;
  retry_after?: number;
}

export type Args = Record<string, unknown>;

export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  try {
    return transport().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export function isAppError(value: unknown): value is AppError {
  return typeof value === 'object' && value !== null && 'kind' in value && 'message' in value;
}

export function normalizeError(value: unknown): AppError {
  if (isAppError(value)) return value;
  if (value instanceof Error) return { kind: 'other', message: value.message };
  return { kind: 'other', message: String(value) };
}

export interface Settings {
  install_dir: string;
  language: string;
  download_limit_kbps: number;
  download_threads: number;
  minimize_on_launch: boolean;
  api_base_override: string;
  game_language: string;
  report_game_errors: boolean;
  use_relay: boolean;
  vulkan_dxvk: boolean;
  discord_presence: boolean;
}

export interface AppInfo {
  version: string;
  mock: boolean;
  mock_cdn: boolean;
  api_base: string;
  game_host: string;
  game_port: number;
  default_install_dir: string;
}

export const SETTINGS_BUSY_CODES = ['game_running', 'game_language_busy', 'overlay_busy'] as const;

export const friendsCommands = {
  list: () => invoke('get_friends'),
  add: (nick: string) => invoke('add_friend', { nick }),
  remove: (dbid: number) => invoke('remove_friend', { dbid }),
  search: (q: string) => invoke('search_players', { q }),
};

export const authCommands = {
  register: (nickname: string, login: string, password: string) =>
    invoke('register', { nickname, login, password }),
  login: (login: string, password: string) => invoke('login', { login, password }),
  logout: (all = false) => invoke('logout', { all }),
  me: () => invoke('get_me'),
  changePassword: (oldPassword: string, newPassword: string) =>
    invoke('change_password', { oldPassword, newPassword }),
  vehicles: () => invoke('get_vehicles'),
  medals: () => invoke('get_medals'),
  sessions: () => invoke('list_sessions'),
  revokeSession: (id: string) => invoke('revoke_session', { id }),
  reportStart: () => invoke('report_start'),
};

export const newsCommands = {
  news: (limit = 10) => invoke('fetch_news', { limit }),
  status: () => invoke('fetch_status'),
  ping: () => invoke('measure_ping'),
};

export const clientCommands = {
  info: () => invoke('get_client_info'),
  check: () => invoke('check_update'),
  start: () => invoke('start_update'),
  pause: () => invoke('pause_update'),
  resume: () => invoke('resume_update'),
  cancel: () => invoke('cancel_update'),
  verify: () => invoke('verify_files'),
};

export const gameCommands = {
  launch: () => invoke('launch_game'),
  playTime: () => invoke<{ local_seconds: number }>('get_play_time'),
  openInstallDir: () => invoke('open_install_dir'),
  pickInstallDir: () => invoke<string | null>('pick_install_dir'),
  inspectInstallDir: (path: string) => invoke('inspect_install_dir', { path }),
};

export const launcherUpdateCommands = {
  check: () => invoke('check_launcher_update'),
  install: () => invoke('install_launcher_update'),
};

export const settingsCommands = {
  get: () => invoke<Settings>('get_settings'),
  set: (settings: Settings) => invoke<Settings>('set_settings', { settings }),
  appInfo: () => invoke<AppInfo>('get_app_info'),
};

export const modsCommands = {
  list: () => invoke('mods_list'),
  install: (slug: string) => invoke('mod_install', { slug }),
  uninstall: (slug: string) => invoke('mod_uninstall', { slug }),
};

// The window label the shell gives the page; the launcher has one window.
export const WINDOW_LABEL = 'main';

export const windowCommands = {
  show: () => invoke('plugin:window|show', { label: WINDOW_LABEL }),
  minimize: () => invoke('plugin:window|minimize', { label: WINDOW_LABEL }),
  close: () => invoke('plugin:window|close', { label: WINDOW_LABEL }),
};

export function openLink(url: string, opener?: string): Promise<unknown> {
  const args: Args = { url };
  if (opener !== undefined) args.with = opener;
  return invoke('plugin:opener|open_url', args);
}

export function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  try {
    return transport().listen(event, (e: ShellEvent) => handler(e.payload as T));
  } catch (e) {
    return Promise.reject(e);
  }
}
