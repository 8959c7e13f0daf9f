// Small scheduling helpers of the controller: the single-flight guard, the
// boot retries of the first snapshot and the choice of due thumbnails.

export function singleFlight<T>(): (job: () => Promise<T>) => Promise<T> {
  let running: Promise<T> | null = null;
  return (job) => {
    if (running) return running;
    const p = job().finally(() => {
      if (running === p) running = null;
    });
    running = p;
    return p;
  };
}

const NOT_READY = ["state not managed", "应用正在初始化", "backend is not ready"];

export function isNotReadyText(text: string): boolean {
  const lower = text.toLowerCase();
  return NOT_READY.some((w) => lower.includes(w));
}

export const BOOT_ATTEMPTS = 30;

export function bootDelayMs(attempt: number): number {
  return 100 + 25 * attempt;
}

export interface ThumbnailCandidate {
  id: string;
  fast: boolean; // WeChat Channels and recording rooms are refreshed often
  hasPicture: boolean;
}

export const THUMBNAIL_LIMIT = 4;

export function dueThumbnails(
  candidates: ThumbnailCandidate[],
  now: number,
  requestedAt: Map<string, number>,
  inFlight: Set<string>,
): string[] {
  const room = THUMBNAIL_LIMIT - inFlight.size;
  if (room <= 0) return [];
  const due = candidates.filter((c) => {
    if (inFlight.has(c.id)) return false;
    const last = requestedAt.get(c.id);
    if (last === undefined) return true;
    const wait = c.fast ? 15_000 : c.hasPicture ? 600_000 : 120_000;
    return now - last >= wait;
  });
  return due.slice(0, room).map((c) => c.id);
}
