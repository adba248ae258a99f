// Texts of the answers to agent tool calls. Agents read them, so they say exactly what went wrong
// and what to send instead.
export const mcpStrings = {
  notAnObject: 'The arguments must be a JSON object.',
  unknownArgument: (name: string) => `Unknown argument "${name}".`,
  required: (name: string) => `The argument "${name}" is required.`,
  notText: (name: string, max: number) => `The argument "${name}" must be a string of at most ${max} characters.`,
  emptyText: (name: string) => `The argument "${name}" must not be empty.`,
  notInteger: (name: string, min: number, max: number) => `The argument "${name}" must be an integer from ${min} to ${max}.`,
  notOneOf: (name: string, values: readonly string[]) => `The argument "${name}" must be one of ${values.map((v) => `"${v}"`).join(', ')}.`,
  unknownTool: (name: string) => `Quarn has no tool named "${name}".`,
  noMeeting: (id: string) => `No local recording has the id "${id}".`,
  noNote: (id: string) => `No local note with the id "${id}" is shared for AI context.`,
  noTranscript: 'This recording has no transcript yet.',
  noNotes: 'No notes are stored for this recording.',
  notSignedIn: 'No cloud account is signed in to Quarn, so there is no cloud data to read.',
  failed: (detail: string) => `Quarn could not read the data: ${detail}`,
};
