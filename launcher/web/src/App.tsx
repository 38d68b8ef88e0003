// The root: backend events, the start-up sequence, and the frame with the screen that fits the
// session.
import { type MouseEvent, useEffect } from 'react';
import { authCommands, windowCommands } from './bridge/bridge';
import { subscribeAll } from './bridge/events';
import { useAuthStore } from './stores/auth';
import { useLauncherUpdateStore } from './stores/launcherUpdate';
import { useSettingsStore } from './stores/settings';
import { useUiStore } from './stores/ui';
import { BootSpinner } from './ui/controls';
import { Frame } from './ui/Frame';
import { MainArea } from './ui/MainArea';
import { NewsDialog, ToastList } from './ui/Overlays';
import { VulkanFailedBanner } from './ui/VulkanFailedBanner';
import { AuthScreen } from './auth/AuthScreen';
import { ClientFooter } from './client/ClientFooter';
import { InstallDialog } from './client/InstallDialog';
import { followGameLanguageChoice } from './settings/actions';
import { LauncherUpdateBanner, RequiredUpdateDialog } from './updates/LauncherPrompts';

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
// lives. main.tsx begins them before the first render, so the backend answers while React draws.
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

// The edit menu only where there is text to edit.
function onContextMenu(e: MouseEvent) {
  const target = e.target as HTMLElement;
  if (target.closest('input, textarea') === null) e.preventDefault();
}

export function App() {
  const status = useAuthStore((s) => s.status);
  useEffect(() => beginPage(), []);
  useEffect(() => {
    if (status === 'guest') useUiStore.getState().setView('news');
  }, [status]);
  return (
    <div onContextMenu={onContextMenu}>
      <Frame
        banners={<><LauncherUpdateBanner />{status === 'authed' && <VulkanFailedBanner />}</>}
        overlays={<><NewsDialog /><InstallDialog /><RequiredUpdateDialog /><ToastList /></>}
        footer={status === 'authed' ? <ClientFooter /> : undefined}>
        {status === 'guest' && <AuthScreen />}
        {status === 'authed' && <MainArea />}
        {status === 'booting' && <BootSpinner />}
      </Frame>
    </div>
  );
}
