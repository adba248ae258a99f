// Which commands this build of the host answers with "not available": once a command of a family
// answered so, the family's controls hide instead of failing again.
import { computed, signal, type ReadonlySignal } from '@preact/signals';

export class Availability {
  private readonly missing = signal<ReadonlySet<string>>(new Set());

  markUnavailable(command: string): void {
    if (this.missing.value.has(command)) return;
    this.missing.value = new Set([...this.missing.value, command]);
  }

  // A family is the commands whose names begin with `prefix` (for example "live_translation_").
  family(prefix: string): ReadonlySignal<boolean> {
    return computed(() => ![...this.missing.value].some((command) => command.startsWith(prefix)));
  }
}
