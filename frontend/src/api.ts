// The program's service interface as the page sees it: every method with its argument and
// result types, the event stream, and the file transfers that stand in for the window's dialogs.
// Pages call through here only; nothing else talks to the bridge.

export interface Status {
  running: boolean;
  uptime: number;
  listen: string;
  probe: string;
  lines: number;
  healthy: number;
  active: number;
  accepted: number;
  forwarded: number;
  failed: number;
  bytes_up: number;
  bytes_down: number;
  egress_ip: string;
  sys_proxy: boolean;
  wfp_tcp: boolean;
  wfp_active: boolean;
  day_up: number;
  day_down: number;
  version: string;
  /** This build's names for its facilities (the transparent filter, the login that starts it). */
  facility?: Facility;
}

export interface Facility {
  transparent: string;
  autostart: string;
  stop_to_change: string;
}

export type LineType = "socks5" | "http" | "https" | "velk" | "unknown";

/** "retry": the last check failed and the cooldown is over, so the line is tried again. */
export type LineState = "ok" | "failed" | "retry" | "cooldown" | "expired";

export interface LineView {
  id: number;
  addr: string;
  type: LineType;
  healthy: boolean;
  state: LineState;
  expired: boolean;
  egress_ip: string;
  default: boolean;
  label: string;
  ip: string;
  port: string;
  account: string;
  password: string;
  end_time: string;
  latency: number;
  history: number[];
  cooldown: number;
  fails: number;
  last_err: string;
  err_ago: number;
  insecure: boolean;
  pin: string;
  country: string;
}

export interface ImportResult {
  added: number;
  skipped: number;
  bad: number;
}

export interface ValidateOutcome {
  ok: number;
  failed: number;
  demoted: number;
  probe_suspect: boolean;
}

export interface BenchResult {
  id: number;
  ok: number;
  fail: number;
  min_ms: number;
  avg_ms: number;
  p95_ms: number;
}

/** "block", "direct" or a line id in decimal. */
export interface RuleView {
  process: string;
  target: string;
}

export interface ProcView {
  pid: number;
  name: string;
  path: string;
  /** A data: URL of a PNG, or empty. */
  icon: string;
}

export interface SessionInfo {
  id: number;
  pid: number;
  process: string;
  dst: string;
  line_id: number;
  started_ms: number;
  up: number;
  down: number;
}

export interface ConnRecord {
  pid: number;
  process: string;
  dst: string;
  line_id: number;
  started_ms: number;
  dur_ms: number;
  up: number;
  down: number;
  ok: boolean;
}

export interface Sample {
  ts: number;
  up: number;
  down: number;
}

/** Process items carry the name in key and id 0; line items an empty key and the line id. */
export interface TrafficItem {
  key: string;
  id: number;
  up: number;
  down: number;
}

/** KB/s; 0 or less is no limit. Line ids are decimal strings. */
export interface RateLimits {
  global: number;
  proc: Record<string, number>;
  line: Record<string, number>;
}

export interface WFPStatus {
  driver_file: string;
  catalog_file: string;
  inf_file: string;
  controller_file: string;
  service_present: boolean;
  service_running: boolean;
  available: boolean;
  configured: boolean;
  active: boolean;
  message: string;
}

export interface DriverStatus {
  present: boolean;
  running: boolean;
  device_ok: boolean;
  path: string;
  message: string;
}

export interface UpdateInfo {
  version: string;
  notes: string;
  published_at: string;
  size: number;
}

export interface UpdateStatus {
  version: string;
  supported: boolean;
  reason?: string;
  enabled: boolean;
  checking: boolean;
  downloading: boolean;
  applying: boolean;
  progress: number;
  ready: boolean;
  pending: boolean;
  blocking?: "accelerating" | "busy" | "manual" | "active" | "";
  accelerating?: boolean;
  available?: UpdateInfo;
  last_check?: string;
  error?: string;
  notice?: string;
}

export interface DeployRequest {
  host: string;
  ssh_port: number;
  user: string;
  password: string;
  listen_port: number;
  tunnel_key: string;
  multi_ip: boolean;
}

export interface DeployIPResult {
  ip: string;
  egress?: string;
  status: string;
  err?: string;
}

export interface DeployResult {
  line: string;
  host: string;
  port: number;
  pin: string;
  arch: string;
  warning?: string;
  ips?: DeployIPResult[];
  note?: string;
  imported: number;
  import_error?: string;
}

export type LogLevel = "good" | "bad" | "info";

/** Argument and result types of every method, by name. */
export interface Methods {
  AddLines: [[text: string], ImportResult];
  ApplyUpdate: [[stopFirst: boolean], UpdateStatus];
  AutoFastest: [[], boolean];
  AutoStart: [[], boolean];
  BenchLines: [[ids: number[], count: number], BenchResult[]];
  CheckForUpdate: [[], UpdateStatus];
  CompatAPI: [[], boolean];
  ConcurrentMode: [[], boolean];
  ConnHistory: [[], ConnRecord[]];
  CopyText: [[text: string], null];
  CycleDefaultLine: [[], string];
  DelRule: [[process: string], null];
  DeleteLine: [[id: number], null];
  DeployServer: [[req: DeployRequest], DeployResult];
  DismissUpdateNotice: [[], null];
  DownloadUpdate: [[], UpdateStatus];
  DriverStatus: [[], DriverStatus];
  ExportConfig: [[], string];
  ExportHistoryCSV: [[], string];
  ExportLines: [[ids: number[], format: string], string];
  GetUpdateState: [[], UpdateStatus];
  ImportConfig: [[merge: boolean], string];
  ImportSubscription: [[url: string], ImportResult];
  IsMaximised: [[], boolean];
  KillSession: [[id: number], boolean];
  LastSubscription: [[], string];
  LastValidation: [[], ValidateOutcome];
  LineSummary: [[], string];
  Lines: [[], LineView[]];
  LogLine: [[level: LogLevel, message: string], null];
  MoveLine: [[id: number, step: number], LineView[]];
  OpenLogDir: [[], null];
  PickExe: [[], string[]];
  ProbeTest: [[], string];
  Processes: [[], ProcView[]];
  Quit: [[], null];
  RateLimits: [[], RateLimits];
  ReorderLines: [[ids: number[]], LineView[]];
  ResetTraffic: [[], null];
  RetryUpdate: [[], UpdateStatus];
  Rules: [[], RuleView[]];
  SaveEvents: [[lines: string[]], string];
  SaveLinesFile: [[ids: number[], format: string], string];
  Sessions: [[], SessionInfo[]];
  SetAutoFastest: [[on: boolean], boolean];
  SetAutoStart: [[on: boolean], boolean];
  SetAutoUpdate: [[on: boolean], boolean];
  SetCompatAPI: [[on: boolean], boolean];
  SetConcurrent: [[on: boolean], boolean];
  SetDefaultLine: [[id: number], LineView[]];
  SetLineRate: [[id: number, kbps: number], null];
  SetListen: [[addr: string], null];
  SetProbe: [[url: string], null];
  SetProcessRate: [[process: string, kbps: number], null];
  SetRateLimit: [[kbps: number], null];
  SetRule: [[process: string, target: string], null];
  SetSysProxy: [[on: boolean], boolean];
  SetWFPTCP: [[on: boolean], boolean];
  ShowWindow: [[], null];
  StartEngine: [[], Status];
  Status: [[], Status];
  StopEngine: [[], Status];
  SysProxy: [[], boolean];
  TrafficByLine: [[], TrafficItem[]];
  TrafficByProcess: [[], TrafficItem[]];
  TrafficSeries: [[minutes: number, stepSeconds: number], Sample[]];
  UpdateActivity: [[], null];
  UpdateLine: [[id: number, spec: Record<string, string | boolean>], LineView[]];
  UseFastest: [[], LineView[]];
  ValidateAll: [[], LineView[]];
  ValidateIDs: [[ids: number[]], LineView[]];
  ValidateOne: [[id: number], LineView[]];
  Version: [[], string];
  WFPStatus: [[], WFPStatus];
  WFPTCP: [[], boolean];
}

export type Method = keyof Methods;
export type Args<M extends Method> = Methods[M][0];
export type Result<M extends Method> = Methods[M][1];

/** Payloads of the events, by name. */
export interface Events {
  boot: { pct: number; label: string };
  "boot:done": null;
  "boot:report": { probe: boolean; engine: boolean; lines: number };
  status: Status;
  "lines:changed": null;
  "auto:fastest": { line: number; latency: number; from: number };
  "hotkey:toggle": { running: boolean };
  "procs:dropped": string[];
  "lines:dropped": string;
  "update:state": UpdateStatus;
  "deploy:progress": string;
  /** A problem with the configuration file (and, with `ok`, its end): shown in the event log. */
  "config:notice": { kind: "save" | "secret"; ok: boolean; text: string };
}

export type EventName = keyof Events;

/** A failed call: `reason` is the service's error text, `status` the HTTP status (0: no answer). */
export class ApiError extends Error {
  constructor(
    readonly reason: string,
    readonly status: number,
  ) {
    super(reason);
    this.name = "ApiError";
  }
}

async function readError(r: Response): Promise<string> {
  try {
    const body: unknown = await r.json();
    if (body && typeof body === "object" && "error" in body) return String(body.error);
  } catch {
    // not JSON: fall back to the status line
  }
  return r.statusText || `HTTP ${r.status}`;
}

/** A request to the bridge with the token; any failure becomes an ApiError. */
async function request(path: string, init: RequestInit): Promise<Response> {
  let r: Response;
  try {
    r = await fetch(path, {
      method: "POST",
      ...init,
      headers: { ...(init.headers as Record<string, string> | undefined), [kTokenHeader]: token() },
      // The token is the whole credential; a cookie, which every port of this host would get,
      // is neither needed nor sent.
      credentials: "omit",
      cache: "no-store",
    });
  } catch (e) {
    throw new ApiError(e instanceof Error ? e.message : String(e), 0);
  }
  if (r.status === 403) refused();
  if (!r.ok) throw new ApiError(await readError(r), r.status);
  return r;
}

const refusedHandlers = new Set<() => void>();
let refusedOnce = false;

function refused(): void {
  if (refusedOnce) return;
  refusedOnce = true;
  for (const h of refusedHandlers) h();
}

/** Calls `h` once when the bridge refuses the page: a tab of an earlier run, or one opened
 * without the address the program printed, has no valid token. */
export function onRefused(h: () => void): void {
  refusedHandlers.add(h);
}

// In the desktop window the page talks to the program through a script message handler
// instead of HTTP: calls go out as messages, results and events come back as calls of
// window.__velk. Files never need to travel: the window's own dialogs and drops give paths.
interface NativeChannel {
  postMessage(message: string): void;
}

const nativeChannel: NativeChannel | null =
  (typeof window !== "undefined" &&
    (window as unknown as { webkit?: { messageHandlers?: { velk?: NativeChannel } } }).webkit
      ?.messageHandlers?.velk) ||
  null;

/** The request header that carries the bridge's token. */
export const kTokenHeader = "X-Velk-Token";
/** Where the page keeps the token: its own tab's storage for this origin (scheme, host and port). */
export const kTokenKey = "velk.token";

let tokenValue: string | null = null;

/** Takes the token from the address the program printed ("?token=…") into the tab's session
 * storage and removes it from the address bar, so it stays out of the history, bookmarks and
 * copied links. A reload of the tab keeps it; no other origin can read it. */
export function adoptToken(): string {
  if (tokenValue !== null) return tokenValue;
  tokenValue = "";
  if (nativeChannel || typeof window === "undefined") return tokenValue;
  try {
    const url = new URL(window.location.href);
    const given = url.searchParams.get("token");
    if (given !== null) {
      window.sessionStorage.setItem(kTokenKey, given);
      url.searchParams.delete("token");
      window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
    }
    tokenValue = window.sessionStorage.getItem(kTokenKey) ?? "";
  } catch {
    // no storage (a sandboxed frame): calls go without the token and are refused
  }
  return tokenValue;
}

function token(): string {
  return tokenValue ?? adoptToken();
}

// At once, before anything else runs: the address bar loses the token before the page draws.
if (typeof window !== "undefined") adoptToken();

/** Whether the page has the token the bridge asks for (always true in the window). */
export function hasToken(): boolean {
  return nativeChannel !== null || token() !== "";
}

const pendingCalls = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
let nextCallID = 1;

if (nativeChannel) {
  (window as unknown as { __velk: unknown }).__velk = {
    reply(id: number, status: number, value: unknown): void {
      const p = pendingCalls.get(id);
      if (!p) return;
      pendingCalls.delete(id);
      if (status === 200) p.resolve(value);
      else p.reject(new ApiError(String(value), status));
    },
    emit(name: EventName, payload: unknown): void {
      dispatch(name, payload);
    },
  };
}

/** Calls `method` with `args`; resolves with its result or rejects with an ApiError. */
export async function call<M extends Method>(method: M, ...args: Args<M>): Promise<Result<M>> {
  if (nativeChannel) {
    const channel = nativeChannel;
    return new Promise<Result<M>>((resolve, reject) => {
      const id = nextCallID++;
      pendingCalls.set(id, { resolve: resolve as (v: unknown) => void, reject });
      channel.postMessage(JSON.stringify({ op: "call", id, method, args }));
    });
  }
  const r = await request(`/api/${encodeURIComponent(method)}`, {
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  return (await r.json()) as Result<M>;
}

type Handler<E extends EventName> = (payload: Events[E]) => void;

const handlers = new Map<EventName, Set<(payload: never) => void>>();
let streaming = false;

function dispatch(name: EventName, payload: unknown): void {
  for (const h of handlers.get(name) ?? []) {
    try {
      (h as (p: unknown) => void)(payload);
    } catch (e) {
      console.warn(`handler of ${name}`, e);
    }
  }
}

function dispatchText(name: string, data: string): void {
  let payload: unknown = null;
  if (data) {
    try {
      payload = JSON.parse(data);
    } catch {
      return;
    }
  }
  dispatch(name as EventName, payload);
}

/** Reads a server-sent event stream, dispatching each event as its blank line arrives. */
export async function readEventStream(
  body: ReadableStream<Uint8Array>,
  onEvent: (name: string, data: string) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buf = "";
  let name = "";
  let data: string[] = [];
  const line = (l: string): void => {
    if (l === "") {
      if (data.length > 0) onEvent(name || "message", data.join("\n"));
      name = "";
      data = [];
      return;
    }
    if (l.startsWith(":")) return;
    const colon = l.indexOf(":");
    const field = colon < 0 ? l : l.slice(0, colon);
    let value = colon < 0 ? "" : l.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") name = value;
    else if (field === "data") data.push(value);
  };
  for (;;) {
    const { value, done } = await reader.read();
    buf += done ? decoder.decode() : decoder.decode(value, { stream: true });
    // A lone CR at the end may still be the first half of CR LF.
    for (let m = /\r\n|\r(?!$)|\n/.exec(buf); m; m = /\r\n|\r(?!$)|\n/.exec(buf)) {
      line(buf.slice(0, m.index));
      buf = buf.slice(m.index + m[0].length);
    }
    if (done) {
      if (buf.endsWith("\r")) line(buf.slice(0, -1));
      return;
    }
  }
}

const kRetryMs = 2000;

// Events come through fetch rather than EventSource: only fetch can send the token's header,
// so the token never has to appear in an address (where logs and history would keep it) and
// the bridge needs no second kind of credential for the stream.
async function streamEvents(): Promise<void> {
  for (;;) {
    try {
      const r = await fetch("/api/events", {
        headers: { Accept: "text/event-stream", [kTokenHeader]: token() },
        credentials: "omit",
        cache: "no-store",
      });
      if (r.status === 403) refused();
      if (r.ok && r.body) await readEventStream(r.body, dispatchText);
    } catch {
      // a refused or broken stream: a fresh one after the pause
    }
    await new Promise((resolve) => window.setTimeout(resolve, kRetryMs));
  }
}

function connect(): void {
  if (nativeChannel || streaming || typeof fetch === "undefined" || typeof window === "undefined") return;
  streaming = true;
  void streamEvents();
}

/** Calls `handler` for every `name` event from now on; returns the unsubscribe function. */
export function subscribe<E extends EventName>(name: E, handler: Handler<E>): () => void {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(handler as (payload: never) => void);
  connect();
  return () => {
    set.delete(handler as (payload: never) => void);
  };
}

/** The address of a file a save method wrote under exports/ (`path` as the method returned it). */
export function downloadURL(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? "";
  return `/api/download/${encodeURIComponent(name)}`;
}

/** Where a saved file went, as the user should read it: the window's save dialog put it at
 * `path`; in a browser it went to the downloads under its name, and the program's copy is gone. */
export function savedAs(path: string): string {
  return nativeChannel ? path : (path.split(/[\\/]/).pop() ?? path);
}

/** Lets the browser save a file a save method wrote; an empty path (cancelled) does nothing, and
 * neither does the window, whose save dialog put the file where the user chose. A link cannot
 * carry the token's header, so the file is fetched with it and saved from memory. */
export async function download(path: string): Promise<void> {
  if (!path || nativeChannel) return;
  const r = await request(downloadURL(path), { method: "GET" });
  const blob = await r.blob();
  const href = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = href;
  a.download = path.split(/[\\/]/).pop() ?? "";
  a.rel = "noopener";
  document.body.append(a);
  a.click();
  a.remove();
  // The click has handed the file to the browser; the memory goes once it has read it.
  window.setTimeout(() => URL.revokeObjectURL(href), 60_000);
}

async function sendFile(route: "upload" | "drop", file: File): Promise<void> {
  await request(`/api/${route}`, {
    headers: { "Content-Type": "application/octet-stream", "X-File-Name": encodeURIComponent(file.name) },
    body: file,
  });
}

/** Hands `file` to the next method that opens a file dialog. */
export function upload(file: File): Promise<void> {
  if (nativeChannel) return Promise.resolve();
  return sendFile("upload", file);
}

/** Hands dropped files to the program, one request each. */
export async function drop(files: Iterable<File>): Promise<void> {
  if (nativeChannel) return;
  for (const f of files) await sendFile("drop", f);
}
