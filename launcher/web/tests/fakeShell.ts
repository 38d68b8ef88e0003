// A stand-in for the shell's bridge: records every call and answers from per-command handlers.
import { setTransport, type Transport } from '../src/bridge/transport';

export type Answer = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface FakeShell {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  on(cmd: string, answer: Answer): void;
  listened: string[];
  unlistened: string[];
  failListen: Map<string, number>; // event -> how many attempts fail
  emit(event: string, payload: unknown): void;
  names(): string[];
}

export function installFakeShell(): FakeShell {
  const answers = new Map<string, Answer>();
  const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
  const shell: FakeShell = {
    calls: [],
    listened: [],
    unlistened: [],
    failListen: new Map(),
    on: (cmd, answer) => void answers.set(cmd, answer),
    emit: (event, payload) => handlers.get(event)?.({ event, payload }),
    names: () => shell.calls.map((c) => c.cmd),
  };
  const transport: Transport = {
    async invoke(cmd, args) {
      shell.calls.push({ cmd, args });
      const answer = answers.get(cmd);
      if (!answer) throw `Command ${cmd} not found`;
      return answer(args);
    },
    async listen(event, handler) {
      const failures = shell.failListen.get(event) ?? 0;
      if (failures > 0) {
        shell.failListen.set(event, failures - 1);
        throw `Command plugin:event|listen not allowed by ACL`;
      }
      shell.listened.push(event);
      handlers.set(event, handler);
      return () => {
        shell.unlistened.push(event);
        handlers.delete(event);
      };
    },
  };
  setTransport(transport);
  return shell;
}

export const SETTINGS = {
  install_dir: 'C:\\Games\\Korvane',
  language: 'ru',
  download_limit_kbps: 0,
  download_threads: 4,
  minimize_on_launch: true,
  api_base_override: '',
  game_language: '',
  report_game_errors: true,
  use_relay: false,
  vulkan_dxvk: false,
  discord_presence: true,
};

export const APP_INFO = {
  version: '0.1.25',
  mock: true,
  mock_cdn: true,
  api_base: 'http://127.0.0.1:9',
  game_host: '127.0.0.1',
  game_port: 20014,
  default_install_dir: 'C:\\Games\\Korvane',
};

export function setLanguages(languages: string[], language = languages[0] ?? '') {
  Object.defineProperty(navigator, 'languages', { value: languages, configurable: true });
  Object.defineProperty(navigator, 'language', { value: language, configurable: true });
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
