// Small pieces of the account and medals tabs.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../ui/controls';
import { Icon } from '../ui/Icon';

// A picture from the backend's data: loaded lazily, hidden in its place when it fails.
export function LazyPicture({ src, className, alt = '' }: { src: string | null | undefined; className: string; alt?: string }) {
  const [failed, setFailed] = useState(false);
  if (!src) return null;
  return (
    <img className={className} src={src} alt={alt} loading="lazy" draggable={false}
      style={failed ? { visibility: 'hidden' } : undefined} onError={() => setFailed(true)} />
  );
}

export function RefreshLink({ loading, onClick }: { loading: boolean; onClick: () => unknown }) {
  const { t } = useTranslation();
  return (
    <Button variant="link" disabled={loading} onClick={() => void onClick()}>
      <Icon name="refresh" size={14} />
      {t('account.refresh')}
    </Button>
  );
}
