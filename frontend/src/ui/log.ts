// The event log on the dashboard; each line also goes to the application log.

import { call, download } from "../api";
import { EventLog, type Level, type LogEntry } from "../lib/eventlog";
import { clock } from "../lib/format";
import { friendlyError } from "../lib/errors";
import { byId, el } from "./dom";
import { toast } from "./toast";

const model = new EventLog();
let onlyBad = false;

function row(e: LogEntry): HTMLLIElement {
  const li = el("li", `log-line log-${e.level}`);
  li.append(el("time", "log-time num", clock(e.at)));
  li.append(el("span", "log-text", e.text));
  if (e.count > 1) li.append(el("span", "log-count num", `×${e.count}`));
  return li;
}

function render(): void {
  const list = byId("log");
  const shown = model.entries.filter((e) => !onlyBad || e.level === "bad");
  list.replaceChildren(...shown.map(row));
  byId("log-empty").hidden = shown.length > 0;
}

export function log(text: string, level: Level = "plain"): void {
  model.add(text, level, new Date());
  render();
  call("LogLine", level === "plain" ? "info" : level, text).catch(() => {});
}

export function bindLog(): void {
  const all = byId("log-all");
  const bad = byId("log-bad");
  const setFilter = (b: boolean): void => {
    onlyBad = b;
    all.setAttribute("aria-pressed", String(!b));
    bad.setAttribute("aria-pressed", String(b));
    render();
  };
  all.addEventListener("click", () => setFilter(false));
  bad.addEventListener("click", () => setFilter(true));
  byId("log-clear").addEventListener("click", () => {
    model.clear();
    render();
  });
  byId("log-export").addEventListener("click", async () => {
    if (model.entries.length === 0) {
      toast("还没有事件");
      return;
    }
    const texts = model.texts((e) => `${clock(e.at)} ${e.text}${e.count > 1 ? ` ×${e.count}` : ""}`);
    try {
      await download(await call("SaveEvents", texts));
    } catch (err) {
      toast(friendlyError(err), "bad");
    }
  });
  render();
}
