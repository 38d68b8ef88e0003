// Controls every view shares.
import { type FocusEvent, type KeyboardEvent, type ReactNode, useId, useState } from 'react';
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

export function TextField({
  label,
  value,
  onChange,
  error,
  hint,
  type = 'text',
  placeholder,
  autoComplete,
  autoFocus,
  maxLength,
  toggle = false,
  name,
  disabled,
  onBlur,
  onKeyDown,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  error?: string;
  hint?: ReactNode;
  type?: 'text' | 'email' | 'password';
  placeholder?: string;
  autoComplete?: string;
  autoFocus?: boolean;
  maxLength?: number;
  toggle?: boolean;
  name?: string;
  disabled?: boolean;
  onBlur?: (e: FocusEvent<HTMLInputElement>) => void;
  onKeyDown?: (e: KeyboardEvent<HTMLInputElement>) => void;
}) {
  const [shown, setShown] = useState(false);
  const id = useId();
  const inputType = toggle ? (shown ? 'text' : 'password') : type;
  return (
    <div className="field">
      <label className="field-label" htmlFor={id}>{label}</label>
      <span className="field-input">
        <input id={id} className={cx('wg-input', error && 'is-error', toggle && 'has-toggle')} type={inputType} value={value}
          name={name} placeholder={placeholder} autoComplete={autoComplete} autoFocus={autoFocus} maxLength={maxLength}
          disabled={disabled} onBlur={onBlur} onKeyDown={onKeyDown}
          onChange={(e) => onChange(e.target.value)} />
        {toggle && (
          <button type="button" className="field-eye" aria-label={shown ? 'hide' : 'show'}
            onClick={() => setShown(!shown)}>
            <Icon name={shown ? 'eyeOff' : 'eye'} size={14} />
          </button>
        )}
      </span>
      {error ? <span className="field-error">{error}</span> : hint}
    </div>
  );
}

export function CheckField({
  checked,
  onChange,
  children,
  error,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  children: ReactNode;
  error?: string;
}) {
  return (
    <div className="field">
      <label className="check-field">
        <input type="checkbox" className="sr-hidden" checked={checked} onChange={(e) => onChange(e.target.checked)} />
        <span className={cx('wg-check', checked && 'is-checked')} />
        <span>{children}</span>
      </label>
      {error && <span className="field-error">{error}</span>}
    </div>
  );
}
