// Messages for the user and progress of running work. Information fades by itself, errors stay
// until dismissed, and only a few are shown at once (the oldest information goes first).
import { signal } from '@preact/signals';
import { CommandError, errorText } from '../host/bridge';
import { uiStrings } from './strings';

export type NoticeKind = 'error' | 'info';

export interface Notice {
  id: number;
  kind: NoticeKind;
  text: string;
}

export interface Task {
  id: number;
  label: string;
}

// How work run through `Notices.run` ended; its failure was already shown to the user.
export type Outcome<T> = { ok: true; value: T } | { ok: false };

export interface NoticeOptions {
  infoMs: number;
  maxShown: number;
}

export class Notices {
  readonly shown = signal<readonly Notice[]>([]);
  readonly tasks = signal<readonly Task[]>([]);
  private nextId = 1;
  private readonly timers = new Map<number, ReturnType<typeof setTimeout>>();

  constructor(private readonly options: NoticeOptions = { infoMs: 5000, maxShown: 3 }) {}

  error(text: string): void {
    this.add('error', text);
  }

  info(text: string): void {
    const id = this.add('info', text);
    this.timers.set(id, setTimeout(() => this.dismiss(id), this.options.infoMs));
  }

  dismiss(id: number): void {
    clearTimeout(this.timers.get(id));
    this.timers.delete(id);
    this.shown.value = this.shown.value.filter((notice) => notice.id !== id);
  }

  // Stops the fading timers; the window is going away.
  dispose(): void {
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
  }

  // Work the user asked for: progress while it runs, its failure as an error (a command this build
  // lacks as information). The outcome tells whether it succeeded, also when its value is empty.
  async run<T>(label: string, operation: () => Promise<T>, unavailableText = uiStrings.notInThisBuild): Promise<Outcome<T>> {
    let failed = false;
    const value = await this.track(label, operation, (reason) => {
      failed = true;
      if (reason instanceof CommandError && reason.unavailable) this.info(unavailableText);
      else this.error(errorText(reason));
    });
    return failed ? { ok: false } : { ok: true, value: value as T };
  }

  // Loading what a view shows: as `run`, but a command this build lacks stays quiet, since the
  // view hides what depends on it.
  load<T>(label: string, operation: () => Promise<T>): Promise<T | undefined> {
    return this.track(label, operation, (reason) => {
      if (!(reason instanceof CommandError && reason.unavailable)) this.error(errorText(reason));
    });
  }

  private async track<T>(label: string, operation: () => Promise<T>, failed: (reason: unknown) => void) {
    const task = { id: this.nextId++, label };
    this.tasks.value = [...this.tasks.value, task];
    try {
      return await operation();
    } catch (reason) {
      failed(reason);
      return undefined;
    } finally {
      this.tasks.value = this.tasks.value.filter((running) => running.id !== task.id);
    }
  }

  // The same text again moves to the end instead of showing twice.
  private add(kind: NoticeKind, text: string): number {
    const id = this.nextId++;
    for (const same of this.shown.value.filter((notice) => notice.kind === kind && notice.text === text)) {
      this.dismiss(same.id);
    }
    let shown = [...this.shown.value, { id, kind, text }];
    while (shown.length > this.options.maxShown) {
      const oldest = shown.find((notice) => notice.kind === 'info' && notice.id !== id) ?? shown[0];
      clearTimeout(this.timers.get(oldest.id));
      this.timers.delete(oldest.id);
      shown = shown.filter((notice) => notice.id !== oldest.id);
    }
    this.shown.value = shown;
    return id;
  }
}
