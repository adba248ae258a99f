// A fresh id for a record the front end creates: the prefix and a version-4 UUID. randomUUID
// exists only in secure contexts, so the UUID is built from getRandomValues where it is missing.
export function newId(prefix: string): string {
  if (typeof crypto.randomUUID === 'function') return `${prefix}${crypto.randomUUID()}`;
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${prefix}${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
