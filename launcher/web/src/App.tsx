// The root: the frame with the screen that fits the session; the backend events and the
// start-up sequence (startup.ts) last as long as it is mounted.
import { type MouseEvent, useEffect } from 'react';
import { beginPage } from './startup';
import { useAuthStore } from './stores/auth';
import { useUiStore } from './stores/ui';
import { BootSpinner } from './ui/controls';
import { Frame } from './ui/Frame';
import { MainArea } from './ui/MainArea';
import { NewsDialog, ToastList } from './ui/Overlays';
import { VulkanFailedBanner } from './ui/VulkanFailedBanner';
import { AuthScreen } from './auth/AuthScreen';
import { ClientFooter } from './client/ClientFooter';
import { InstallDialog } from './client/InstallDialog';
import { LauncherUpdateBanner, RequiredUpdateDialog } from './updates/LauncherPrompts';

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
