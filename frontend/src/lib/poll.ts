// Repeating jobs that skip their turn while the page is hidden and never overlap themselves.

export interface PollEnv {
  hidden(): boolean;
  every(ms: number, fn: () => void): () => void;
}

export const browserEnv: PollEnv = {
  hidden: () => document.hidden,
  every: (ms, fn) => {
    const id = window.setInterval(fn, ms);
    return () => window.clearInterval(id);
  },
};

/** Runs `job` every `ms` while visible; returns the stop function. */
export function poll(ms: number, job: () => Promise<unknown> | void, env: PollEnv = browserEnv): () => void {
  let busy = false;
  return env.every(ms, () => {
    if (busy || env.hidden()) return;
    busy = true;
    new Promise<unknown>((resolve) => resolve(job()))
      .catch(() => {})
      .finally(() => {
        busy = false;
      });
  });
}
