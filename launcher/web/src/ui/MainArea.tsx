// The signed-in content: loads what the views share, toasts the client's transitions and shows
// the current view.
import { useEffect, useRef } from 'react';
import { i18n } from '../i18n/i18n';
import { AccountScreen } from '../account/AccountScreen';
import { FriendsScreen } from '../friends/FriendsScreen';
import { useFriendsStore } from '../friends/friendsStore';
import { ModsScreen } from '../mods/ModsScreen';
import { NewsScreen } from '../news/NewsScreen';
import { SettingsScreen } from '../settings/SettingsScreen';
import { UpdatesScreen } from '../updates/UpdatesScreen';
import { useAuthStore } from '../stores/auth';
import { type ClientStateName, type UpdateState, useClientStore } from '../stores/client';
import { useUiStore, type ViewId } from '../stores/ui';

// What a change of the client's state tells the player: `ready` after the refresh, `error` at once.
export function transitionToasts(
  previous: ClientStateName | null,
  next: UpdateState,
): { ready: boolean; error: string | null } {
  return {
    ready: next.state === 'Ready' && (previous === 'Downloading' || previous === 'Verifying'),
    error: next.state === 'Error' ? (next.message ?? '') : null,
  };
}

export function followClientState(): () => void {
  let seen = useClientStore.getState().state.state;
  return useClientStore.subscribe((s) => {
    const next = s.state;
    if (next.state === seen) return;
    const previous = seen;
    seen = next.state;
    const { ready, error } = transitionToasts(previous, next);
    void useClientStore
      .getState()
      .syncInfo()
      .then(() => {
        if (!ready) return;
        const client = useClientStore.getState();
        const pending = client.languageSwitch;
        if (pending !== null && client.info?.game_language_applied === pending) {
          client.setLanguageSwitch(null);
          useUiStore.getState().toast(i18n.t('settings.gameLanguageDone'), 'success');
        } else {
          useUiStore.getState().toast(i18n.t('toast.updateReady'), 'success');
        }
      });
    if (error !== null) useUiStore.getState().toast(i18n.t('toast.error', { message: error }), 'error');
  });
}

function ViewOf({ view }: { view: ViewId }) {
  if (view === 'news') return <NewsScreen />;
  if (view === 'account') return <AccountScreen />;
  if (view === 'friends') return <FriendsScreen />;
  if (view === 'mods') return <ModsScreen />;
  if (view === 'updates') return <UpdatesScreen />;
  return <SettingsScreen />;
}

export function MainArea() {
  const view = useUiStore((s) => s.view);
  const once = useRef(false);
  useEffect(() => {
    if (!once.current) {
      once.current = true;
      void useClientStore.getState().check();
      void useFriendsStore.getState().load();
      void useAuthStore.getState().loadPlayTime();
    }
    return followClientState();
  }, []);
  return (
    <div className="view-scroll grow" data-testid={`view-${view}`}>
      <ViewOf view={view} />
    </div>
  );
}
