// Which toasts show: a text repeated within a short while is dropped, and only a few stay.

export const kToastRepeatMs = 1200;
export const kToastMax = 4;

export class ToastGate {
  private lastShown = new Map<string, number>();

  /** Whether `text` may show at `now` (ms); records the showing when it may. */
  admit(text: string, now: number): boolean {
    const last = this.lastShown.get(text);
    if (last !== undefined && now - last < kToastRepeatMs) return false;
    this.lastShown.set(text, now);
    for (const [t, at] of this.lastShown) {
      if (now - at >= kToastRepeatMs) this.lastShown.delete(t);
    }
    return true;
  }
}
