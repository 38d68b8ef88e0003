// The guest's screen: sign in or create an account.
import { type FormEvent, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '../i18n/errorText';
import { useAuthStore } from '../stores/auth';
import { cx } from './Icon';

export function SignInScreen() {
  const { t } = useTranslation();
  const [mode, setMode] = useState<'login' | 'register'>('login');
  const [nickname, setNickname] = useState('');
  const [login, setLogin] = useState('');
  const [password, setPassword] = useState('');
  const busy = useAuthStore((s) => s.busy);
  const error = useAuthStore((s) => s.error);
  const failure = error && error.kind !== 'keyring' && mode ? errorText(error, t) : null;

  async function submit(e: FormEvent) {
    e.preventDefault();
    const auth = useAuthStore.getState();
    if (mode === 'login') await auth.login(login.trim(), password);
    else await auth.register(nickname.trim(), login.trim(), password);
  }

  return (
    <div className="auth-screen">
      <form className="auth-card wg-dialog" onSubmit={submit} data-testid="sign-in">
        <div className="wg-dialog-title">{mode === 'login' ? t('auth.loginTitle') : t('auth.registerTitle')}</div>
        <div className="wg-dialog-body">
          <div className="auth-tabs">
            <button type="button" className={cx('btn-dark', mode === 'login' && 'is-active')} onClick={() => setMode('login')}>
              {t('auth.tabLogin')}
            </button>
            <button type="button" className={cx('btn-dark', mode === 'register' && 'is-active')} onClick={() => setMode('register')}>
              {t('auth.tabRegister')}
            </button>
          </div>
          {failure && <div className="error-box">{failure.message}</div>}
          {mode === 'register' && (
            <label className="field">
              <span className="field-label">{t('auth.nickname')}</span>
              <input className={cx('wg-input', failure?.field === 'nickname' && 'is-error')} value={nickname}
                placeholder={t('auth.nicknamePlaceholder')} maxLength={24} onChange={(e) => setNickname(e.target.value)} />
            </label>
          )}
          <label className="field">
            <span className="field-label">{t('auth.login')}</span>
            <input className={cx('wg-input', failure?.field === 'login' && 'is-error')} value={login}
              placeholder={t('auth.emailPlaceholder')} maxLength={64} autoComplete="email" onChange={(e) => setLogin(e.target.value)} />
          </label>
          <label className="field">
            <span className="field-label">{t('auth.password')}</span>
            <input className={cx('wg-input', failure?.field === 'password' && 'is-error')} type="password" value={password}
              placeholder={t('auth.passwordPlaceholder')} onChange={(e) => setPassword(e.target.value)} />
          </label>
          <div className="wg-dialog-buttons">
            <button type="submit" className={cx('wg-mainbtn', busy ? 'is-wait' : 'is-continue')} disabled={busy}>
              {mode === 'login' ? t('auth.submitLogin') : t('auth.submitRegister')}
            </button>
          </div>
        </div>
      </form>
    </div>
  );
}
