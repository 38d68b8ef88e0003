// The page's view of the session.
import { create } from 'zustand';
import { type AppError, authCommands, gameCommands, normalizeError } from '../bridge/bridge';

export interface User {
  play_time_seconds?: number | null;
  [key: string]: unknown;
}

interface MeAnswer {
  user: User | null;
  offline: boolean;
}

interface AuthState {
  status: 'booting' | 'authed' | 'guest';
  user: User | null;
  offline: boolean;
  busy: boolean;
  error: AppError | null;
  localPlaySeconds: number;
  bootstrap(): Promise<void>;
  login(login: string, password: string): Promise<boolean>;
  register(nickname: string, login: string, password: string): Promise<boolean>;
  logout(all?: boolean): Promise<void>;
  clearError(): void;
  loadPlayTime(): Promise<void>;
  setLocalPlaySeconds(seconds: number): void;
}

const initial = {
  status: 'booting' as const,
  user: null,
  offline: false,
  busy: false,
  error: null,
  localPlaySeconds: 0,
};

export const useAuthStore = create<AuthState>()((set) => {
  async function signIn(request: () => Promise<unknown>): Promise<boolean> {
    set({ busy: true, error: null });
    try {
      const user = (await request()) as User;
      set({ status: 'authed', user, busy: false, offline: false });
      return true;
    } catch (e) {
      set({ busy: false, error: normalizeError(e) });
      return false;
    }
  }
  return {
    ...initial,
    async bootstrap() {
      try {
        const me = (await authCommands.me()) as MeAnswer;
        set({ status: me.user ? 'authed' : 'guest', user: me.user ?? null, offline: !!me.offline });
      } catch (e) {
        set({ status: 'guest', user: null, error: normalizeError(e) });
      }
    },
    login: (login, password) => signIn(() => authCommands.login(login, password)),
    register: (nickname, login, password) =>
      signIn(() => authCommands.register(nickname, login, password)),
    // The backend's sign-out does not fail, and the page signs out locally whatever it answers.
    async logout(all = false) {
      try {
        await authCommands.logout(all);
      } catch (e) {
        console.warn('logout:', normalizeError(e).message);
      }
      set({ status: 'guest', user: null, offline: false, error: null });
    },
    clearError: () => set({ error: null }),
    async loadPlayTime() {
      try {
        const answer = await gameCommands.playTime();
        set({ localPlaySeconds: answer.local_seconds });
      } catch {
        // the header keeps the last count
      }
    },
    setLocalPlaySeconds: (seconds) => set({ localPlaySeconds: seconds }),
  };
});

export function playedSeconds(state: Pick<AuthState, 'user' | 'localPlaySeconds'>): number {
  return Math.max(state.user?.play_time_seconds ?? 0, state.localPlaySeconds);
}

export function resetAuthStore(): void {
  useAuthStore.setState({ ...initial });
}
