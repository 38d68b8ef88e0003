// Loads a tab's data on show and on Refresh; keeps the last good data and shows the failure over
// it (over the empty record before any success). An answer after the tab is gone is dropped.
import { useCallback, useEffect, useRef, useState } from 'react';
import { normalizeError } from '../bridge/bridge';
import { errorText } from '../i18n/errorText';
import { i18n } from '../i18n/i18n';

export function tabErrorText(e: unknown): string {
  const error = normalizeError(e);
  return error.code === 'profile_unavailable' ? i18n.t('hangar.unavailable') : errorText(error, i18n.t).message;
}

export function useTabData<T>(request: () => Promise<unknown>, empty: T) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const alive = useRef(true);
  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const result = (await request()) as T;
      if (alive.current) setData(result);
    } catch (e) {
      if (alive.current) {
        setError(tabErrorText(e));
        setData((previous) => previous ?? empty);
      }
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);
  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
  }, [load]);
  return { data, error, loading, load };
}
