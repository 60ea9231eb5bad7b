// The dashboard's event log: newest first, a repeat of the newest line folds into a counter,
// and only the last few lines stay.

export type Level = "good" | "bad" | "plain";

export interface LogEntry {
  text: string;
  level: Level;
  at: Date;
  count: number;
}

export const kLogLimit = 40;

export class EventLog {
  private items: LogEntry[] = [];

  /** Newest first. */
  get entries(): readonly LogEntry[] {
    return this.items;
  }

  /** Adds a line; returns true when it folded into the newest one. */
  add(text: string, level: Level, at: Date): boolean {
    const top = this.items[0];
    if (top && top.text === text && top.level === level) {
      top.count++;
      top.at = at;
      return true;
    }
    this.items.unshift({ text, level, at, count: 1 });
    if (this.items.length > kLogLimit) this.items.length = kLogLimit;
    return false;
  }

  clear(): void {
    this.items = [];
  }

  /** Texts oldest first, as the export writes them. */
  texts(format: (e: LogEntry) => string): string[] {
    return this.items.map(format).reverse();
  }
}
