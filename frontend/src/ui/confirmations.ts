// In-app confirmation of destructive actions: one question at a time, answered true or false.
import { signal } from '@preact/signals';

export interface ConfirmRequest {
  title: string;
  message: string;
  confirmLabel: string;
}

interface Pending extends ConfirmRequest {
  answer(confirmed: boolean): void;
}

export class Confirmations {
  readonly pending = signal<Pending | null>(null);

  ask(request: ConfirmRequest): Promise<boolean> {
    this.pending.value?.answer(false); // a newer question replaces an unanswered one
    return new Promise((resolve) => {
      this.pending.value = {
        ...request,
        answer: (confirmed) => {
          this.pending.value = null;
          resolve(confirmed);
        },
      };
    });
  }
}
