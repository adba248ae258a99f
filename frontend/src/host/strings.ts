// Texts of the bridge layer. `notAvailable` is the host's own text for a command that no module
// of this build binds; the others are the front end's.
export const bridgeStrings = {
  noHost: 'The Quarn host is not reachable from this page',
  notAvailable: (command: string) => `${command} is not available in this build yet`,
  unreadableAnswer: (command: string, detail: string) =>
    `Quarn could not read the answer to ${command} (${detail}). Please report this with the feedback window.`,
  unreadableEvent: (event: string, detail: string) =>
    `Quarn could not read a ${event} message (${detail}). Please report this with the feedback window.`,
};
