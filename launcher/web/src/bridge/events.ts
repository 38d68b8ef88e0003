// The backend events the page follows for its whole life, and the store each one feeds.
import { formatSize } from '../i18n/format';
import { currentLanguage, i18n } from '../i18n/i18n';
import { useAuthStore } from '../stores/auth';
import { type UpdateProgress, type UpdateState, useClientStore } from '../stores/client';
import { type LauncherUpdateInfo, type LauncherUpdateProgress, useLauncherUpdateStore } from '../stores/launcherUpdate';
import { type ServerStatus, useUiStore } from '../stores/ui';
import { listen } from './bridge';
import type { Unlisten } from './transport';

type Handler = (payload: never) => void;

export const SUBSCRIPTIONS: ReadonlyArray<readonly [string, Handler]> = [
  ['update://state', (p: UpdateState) => useClientStore.getState().applyState(p)],
  ['update://progress', (p: UpdateProgress) => useClientStore.getState().applyProgress(p)],
  ['launcher-update://progress', (p: LauncherUpdateProgress) =>
    useLauncherUpdateStore.getState().applyProgress(p)],
  ['game://session', (p: { total_seconds: number }) =>
    useAuthStore.getState().setLocalPlaySeconds(p.total_seconds)],
  ['server://status', (p: ServerStatus) => useUiStore.getState().setServer(p)],
  ['game://dxvk-failed', () => useUiStore.getState().setVulkanFailed(true)],
  ['launcher-update://info', (p: LauncherUpdateInfo) =>
    useLauncherUpdateStore.getState().applyInfo(p)],
  ['update://available', (p: { version: string; size: number }) =>
    useUiStore.getState().toast(
      i18n.t('toast.clientUpdateAvailable', {
        version: p.version,
        size: formatSize(p.size, currentLanguage()),
      }),
      'info',
    )],
];

export interface Subscriptions {
  // Ends every subscription that stands (and any that is still on its way).
  stop(): void;
  // Settles when every subscription has been made or has failed twice.
  ready: Promise<void>;
}

async function subscribeOne(event: string, handler: Handler): Promise<Unlisten | null> {
  for (let attempt = 1; ; attempt++) {
    try {
      return await listen(event, handler as (p: unknown) => void);
    } catch (e) {
      console.warn(`subscription to ${event} failed (attempt ${attempt}):`, e);
      if (attempt >= 2) return null;
    }
  }
}

// A failed subscription leaves the others standing, and the client's state is fetched once all
// have settled, whatever came of them.
export function subscribeAll(afterReady: () => void = () => void useClientStore.getState().refresh()): Subscriptions {
  let stopped = false;
  const kept: Unlisten[] = [];
  const ready = Promise.all(SUBSCRIPTIONS.map(([event, handler]) => subscribeOne(event, handler))).then(
    (results) => {
      const made = results.filter((u): u is Unlisten => u !== null);
      if (stopped) {
        for (const u of made) u();
        return;
      }
      kept.push(...made);
      afterReady();
    },
  );
  return {
    stop() {
      stopped = true;
      for (const u of kept.splice(0)) u();
    },
    ready,
  };
}
