// Typed calls of the host's commands: names and arguments come from the generated command
// table, answers are checked against their schema once, here.
import type { CommandArgs, CommandName, PluginKey } from '../generated/commands';
import { checkAnswer, type Answer } from './answers';
import { Availability } from './availability';
import { CommandError, type Bridge } from './bridge';
import { bridgeStrings } from './strings';
import type { JsonValue } from './values';

// Commands without required arguments may be called with none.
type ArgumentList<N extends CommandName> = {} extends CommandArgs[N] ? [args?: CommandArgs[N]] : [args: CommandArgs[N]];

export type WindowAction = 'minimize' | 'toggle_maximize' | 'close' | 'start_dragging';

export class Host {
  readonly availability = new Availability();

  constructor(
    readonly bridge: Bridge,
    readonly windowLabel: string,
  ) {}

  async call<N extends CommandName>(command: N, ...args: ArgumentList<N>): Promise<Answer<N>> {
    let value: unknown;
    try {
      value = await this.bridge.invoke(command, (args[0] ?? {}) as CommandArgs[N]);
    } catch (reason) {
      if (reason instanceof CommandError && reason.unavailable) this.availability.markUnavailable(command);
      throw reason;
    }
    const checked = checkAnswer(command, value);
    if (!checked.ok) throw new CommandError(command, bridgeStrings.unreadableAnswer(command, checked.detail));
    return checked.value;
  }

  plugin(key: PluginKey, args: Record<string, JsonValue> = {}): Promise<unknown> {
    return this.bridge.invoke(key, args);
  }

  // The window commands act on the calling window.
  window(action: WindowAction): Promise<unknown> {
    return this.plugin(`plugin:window|${action}`, { label: this.windowLabel });
  }
}
