// The backend events, the game-language choice and the start-up sequence. Nothing here needs
// React's renderer or the views: begin.ts starts them before those are evaluated.
import { authCommands, windowCommands } from './bridge/bridge';
import { subscribeAll } from './bridge/events';
import { followGameLanguageChoice } from './settings/actions';
import { useAuthStore } from './stores/auth';
import { useLauncherUpdateStore } from './stores/launcherUpdate';
import { useSettingsStore } from './stores/settings';
import { useUiStore } from './stores/ui';

// Runs once per page, also when a component is mounted twice.
let started: Promise<void> | null = null;

export function startUp(): Promise<void> {
  started ??= (async () => {
    await Promise.all([useSettingsStore.getState().load(), useAuthStore.getState().bootstrap()]);
    await windowCommands.show().catch(() => {});
    authCommands.reportStart().catch(() => {});
    await useUiStore.getState().pollServer();
    await useLauncherUpdateStore.getState().check();
  })();
  return started;
}

// The backend events, the game-language choice and the start-up road, for as long as the page
// lives. Begun before the first render, so the backend answers while React draws.
let running: { stop(): void } | null = null;

export function beginPage(): () => void {
  if (!running) {
    const subscriptions = subscribeAll();
    const stopChoice = followGameLanguageChoice();
    running = {
      stop() {
        subscriptions.stop();
        stopChoice();
      },
    };
  }
  void startUp();
  return () => {
    running?.stop();
    running = null;
  };
}
