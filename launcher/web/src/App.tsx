// The root: backend events, the start-up sequence, and the frame with the screen that fits the
// session.
import { useEffect } from 'react';
import { authCommands, windowCommands } from './bridge/bridge';
import { subscribeAll } from './bridge/events';
import { useAuthStore } from './stores/auth';
import { useSettingsStore } from './stores/settings';
import { Frame } from './ui/Frame';
import { SignInScreen } from './ui/SignInScreen';

// Runs once per page, also when a component is mounted twice.
let started: Promise<void> | null = null;

export function startUp(): Promise<void> {
  started ??= (async () => {
    await Promise.all([useSettingsStore.getState().load(), useAuthStore.getState().bootstrap()]);
    await windowCommands.show().catch(() => {});
    authCommands.reportStart().catch(() => {});
  })();
  return started;
}

export function App() {
  const status = useAuthStore((s) => s.status);
  useEffect(() => {
    const subscriptions = subscribeAll();
    void startUp();
    return () => subscriptions.stop();
  }, []);
  return (
    <Frame>
      {status === 'guest' && <SignInScreen />}
      {status === 'authed' && <div className="view-title" data-testid="signed-in" />}
      {status === 'booting' && (
        <div className="flex center grow">
          <div className="spinner is-large" />
        </div>
      )}
    </Frame>
  );
}
