// Figures derived from successive status records: failures of the last minute and the speed.

export class FailureWindow {
  private values: number[] = [];
  private last: number | null = null;

  constructor(private readonly size = 60) {}

  /** Records the counter; the first call only sets the base. Returns the window's sum. */
  push(failed: number): number {
    if (this.last !== null) {
      this.values.push(Math.max(0, failed - this.last));
      if (this.values.length > this.size) this.values.shift();
    }
    this.last = failed;
    return this.sum();
  }

  sum(): number {
    return this.values.reduce((a, b) => a + b, 0);
  }
}

export const kSpeedSamples = 64;
export const kSpeedCapKBps = 4096;

export interface Speed {
  down: number;
  up: number;
}

/** KB/s from byte counters; the first reading (or one after a stop) gives no speed. */
export class SpeedMeter {
  private prev: { up: number; down: number; at: number } | null = null;
  readonly samples: number[] = [];

  update(running: boolean, up: number, down: number, atMs: number): Speed {
    if (!running) {
      this.prev = null;
      this.samples.length = 0;
      return { down: 0, up: 0 };
    }
    const p = this.prev;
    this.prev = { up, down, at: atMs };
    if (!p || atMs <= p.at) return { down: 0, up: 0 };
    const secs = (atMs - p.at) / 1000;
    const speed = {
      down: Math.max(0, down - p.down) / 1024 / secs,
      up: Math.max(0, up - p.up) / 1024 / secs,
    };
    this.samples.push(Math.min(speed.down, kSpeedCapKBps));
    if (this.samples.length > kSpeedSamples) this.samples.shift();
    return speed;
  }
}
