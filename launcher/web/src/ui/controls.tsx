// Controls every view shares.
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { cx, Icon } from './Icon';

type ButtonVariant = 'primary' | 'dark' | 'danger' | 'link';

export function Button({
  children,
  variant = 'primary',
  small = false,
  busy = false,
  disabled = false,
  onClick,
  type = 'button',
  title,
}: {
  children: ReactNode;
  variant?: ButtonVariant;
  small?: boolean;
  busy?: boolean;
  disabled?: boolean;
  onClick?: () => void;
  type?: 'button' | 'submit';
  title?: string;
}) {
  const classes = {
    primary: 'btn-light',
    dark: 'btn-dark',
    danger: 'btn-dark btn-danger',
    link: 'btn-link',
  }[variant];
  return (
    <button
      type={type}
      title={title}
      className={cx(classes, small && 'is-small', 'flex center gap4')}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      onClick={onClick}
    >
      {busy && <span className="spinner" />}
      {children}
    </button>
  );
}

export function NoticeStrip({ text }: { text?: string }) {
  const { t } = useTranslation();
  return (
    <div className="notice-strip" role="status">
      <span className="text-accent flex"><Icon name="offline" /></span>
      <span>{text ?? t('common.offline')}</span>
    </div>
  );
}

export function BootSpinner() {
  return (
    <div className="flex center grow">
      <div className="spinner is-large" />
    </div>
  );
}
