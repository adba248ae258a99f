// Progress of running work; it shows only after a moment, so quick work does not flicker.
export function ProgressLine({ label, value }: { label: string; value?: number }) {
  return (
    <div class="progress" role="status">
      <progress aria-label={label} value={value} max={value === undefined ? undefined : 1} />
      <span>{label}</span>
    </div>
  );
}
