// A labelled form control with its validation message, tied together for assistive technology.
import type { ComponentChildren } from 'preact';
import { useId } from 'preact/hooks';

export interface ControlProps {
  id: string;
  'aria-invalid': boolean;
  'aria-describedby'?: string;
}

export interface FieldProps {
  label: string;
  error?: string | null;
  hint?: string;
  class?: string;
  // Hides the label visually while keeping it for screen readers.
  quietLabel?: boolean;
  children: (control: ControlProps) => ComponentChildren;
}

export function Field({ label, error, hint, class: className, quietLabel, children }: FieldProps) {
  const id = useId();
  const messageId = `${id}-message`;
  const message = error || hint;
  return (
    <div class={['field', error ? 'invalid' : '', className ?? ''].join(' ').trim()}>
      <label for={id} class={quietLabel ? 'visually-hidden' : undefined}>
        {label}
      </label>
      {children({ id, 'aria-invalid': !!error, 'aria-describedby': message ? messageId : undefined })}
      {message && (
        <p id={messageId} class={error ? 'field-error' : 'field-hint'} role={error ? 'alert' : undefined}>
          {message}
        </p>
      )}
    </div>
  );
}
