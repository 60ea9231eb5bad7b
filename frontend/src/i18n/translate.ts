import { PHRASES } from "./dict";
import { PATTERNS } from "./patterns";
import { REGIONS } from "../lib/regions";

// Anything the page writes in Chinese holds at least one of these; everything else is left alone.
const CJK = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/;

// Region names join the phrases so that the region on a line card and in toasts reads in English.
const TABLE = new Map<string, string>([...REGIONS.map((r) => [r.zh, r.en] as const), ...PHRASES]);
const WHOLE = new Map<string, string>(PHRASES);

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
}

// One alternation, longest first, so the regex engine prefers a sentence over the words inside it.
const PHRASE_RE = new RegExp(
  [...TABLE.keys()].sort((a, b) => b.length - a.length).map(escapeRe).join("|"),
  "g",
);

const WORD_START = /^[A-Za-z0-9(“]/;
const WORD_END = /[A-Za-z0-9)\]%”]/;

function replacePhrases(s: string): string {
  let lastEnd = -1;
  let lastOut = "";
  return s.replace(PHRASE_RE, (match: string, offset: number) => {
    let out = TABLE.get(match) ?? match;
    const prev = offset > 0 ? s[offset - 1]! : "";
    const joinsPrevious = offset === lastEnd ? !/\s$/.test(lastOut) : WORD_END.test(prev);
    if (joinsPrevious && WORD_START.test(out)) out = " " + out;
    const next = s[offset + match.length] ?? "";
    if (/[A-Za-z0-9#]/.test(next) && WORD_END.test(out)) out += " ";
    lastEnd = offset + match.length;
    lastOut = out;
    return out;
  });
}

const SPACED_AFTER: Record<string, string> = { "，": ",", "、": ",", "：": ":", "；": ";", "。": ".", "！": "!", "？": "?" };

function westernPunctuation(s: string): string {
  let out = "";
  for (let i = 0; i < s.length; i++) {
    const c = s[i]!;
    const next = s[i + 1] ?? "";
    const mark = SPACED_AFTER[c];
    if (mark !== undefined) {
      out += mark;
      if (next !== "" && !/[\s)）]/.test(next)) out += " ";
    } else if (c === "（") {
      out += (out === "" || /[\s(]$/.test(out) ? "" : " ") + "(";
    } else if (c === "）") {
      out += ")";
    } else if (c === "「") {
      out += "“";
    } else if (c === "」") {
      out += "”";
    } else {
      out += c;
    }
  }
  return out;
}

// Pure: the English rendering of one Chinese text. Leading and trailing white space is kept, so
// texts that the page pads (menu entries, separators) keep their layout.
export function translateText(text: string): string {
  if (!CJK.test(text)) return text;
  const lead = /^\s*/.exec(text)![0];
  const core = text.slice(lead.length).trimEnd();
  const trail = text.slice(lead.length + core.length);
  const whole = WHOLE.get(core);
  if (whole !== undefined) return lead + whole + trail;
  let s = core;
  for (const { re, render } of PATTERNS) {
    if (!CJK.test(s)) break;
    s = s.replace(re, (...args: unknown[]) => render(args.slice(0, -2) as string[], translateText));
  }
  if (CJK.test(s)) s = westernPunctuation(replacePhrases(s));
  return lead + s + trail;
}
