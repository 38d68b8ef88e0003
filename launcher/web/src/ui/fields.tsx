// The select and the toggle row the settings view is made of.
import type { ReactNode } from 'react';
import { useId } from 'react';
import { cx } from './Icon';

export interface SelectOption {
  value: string;
  label: string;
}

export function SelectField({ label, value, options, onChange, disabled = false, hint }: {
  label?: string;
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
  hint?: ReactNode;
}) {
  const id = useId();
  return (
    <div className="field">
      {label && <label className="field-label" htmlFor={id}>{label}</label>}
      <span className="field-input select-input">
        <select id={id} className="wg-input" value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
          {options.map((o) => (
            <option key={o.value} value={o.value}>{o.label}</option>
          ))}
        </select>
        <svg className="select-arrow" viewBox="0 0 10 6" width="10" height="6" aria-hidden="true">
          <path d="M1 1l4 4 4-4" />
        </svg>
      </span>
      {hint}
    </div>
  );
}

export function ToggleRow({ label, checked, onChange, badge, hint, disabled = false }: {
  label: ReactNode;
  checked: boolean;
  onChange: (checked: boolean) => void;
  badge?: string;
  hint?: ReactNode;
  disabled?: boolean;
}) {
  return (
    <label className={cx('toggle-row', disabled && 'is-disabled')}>
      <input type="checkbox" className="sr-hidden" checked={checked} disabled={disabled}
        onChange={(e) => onChange(e.target.checked)} />
      <span className={cx('wg-check', checked && 'is-checked')} />
      <span className="flex col gap4">
        <span className="toggle-label">
          {label}
          {badge && <span className="toggle-badge">{badge}</span>}
        </span>
        {hint && <span className="toggle-hint">{hint}</span>}
      </span>
    </label>
  );
}
