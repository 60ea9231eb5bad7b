import { translateText } from "./translate";

// The node walking works on this slice of the DOM so that it can be exercised without a browser;
// real nodes fit it as they are.
export interface NodeLike {
  nodeType: number;
  parentNode: NodeLike | null;
  childNodes: ArrayLike<NodeLike>;
  data?: string;
  tagName?: string;
  hasAttribute?(name: string): boolean;
  getAttribute?(name: string): string | null;
  setAttribute?(name: string, value: string): void;
}

export interface MutationLike {
  type: string;
  target: NodeLike;
  addedNodes: ArrayLike<NodeLike>;
  attributeName: string | null;
}

export const TRANSLATED_ATTRIBUTES = ["placeholder", "title", "aria-label"] as const;
export const NO_I18N = "data-no-i18n";

const ELEMENT = 1;
const TEXT = 3;
// Their text is code, a default value or the document title (set separately), never page copy.
const OPAQUE_CONTENT = new Set(["SCRIPT", "STYLE", "NOSCRIPT", "TEXTAREA", "TITLE", "TEMPLATE"]);

interface Memo {
  src: string;
  out: string;
}

function isElement(n: NodeLike): boolean {
  return n.nodeType === ELEMENT;
}

function tag(n: NodeLike): string {
  return (n.tagName ?? "").toUpperCase();
}

function marked(n: NodeLike): boolean {
  return isElement(n) && n.hasAttribute?.(NO_I18N) === true;
}

export class Translator {
  private readonly texts = new WeakMap<NodeLike, Memo>();
  private readonly attrs = new WeakMap<NodeLike, Map<string, Memo>>();

  constructor(private readonly tr: (s: string) => string = translateText) {}

  translateTree(root: NodeLike): void {
    const stack: NodeLike[] = [root];
    while (stack.length > 0) {
      const n = stack.pop()!;
      if (n.nodeType === TEXT) {
        this.translateTextNode(n);
        continue;
      }
      if (isElement(n)) {
        if (marked(n)) continue;
        for (const name of TRANSLATED_ATTRIBUTES) this.translateAttribute(n, name);
        if (OPAQUE_CONTENT.has(tag(n))) continue;
      }
      for (let i = n.childNodes.length - 1; i >= 0; i--) stack.push(n.childNodes[i]!);
    }
  }

  // Every memo goes back, wherever it sits now; a value the page replaced since is the page's.
  restoreTree(root: NodeLike): void {
    const stack: NodeLike[] = [root];
    while (stack.length > 0) {
      const n = stack.pop()!;
      const memo = this.texts.get(n);
      if (memo) {
        if (n.data === memo.out) n.data = memo.src;
        this.texts.delete(n);
      }
      const byName = this.attrs.get(n);
      if (byName) {
        for (const [name, m] of byName) if (n.getAttribute?.(name) === m.out) n.setAttribute?.(name, m.src);
        this.attrs.delete(n);
      }
      for (let i = n.childNodes.length - 1; i >= 0; i--) stack.push(n.childNodes[i]!);
    }
  }

  // Only the nodes named by the records are visited, never the whole document again. Records of
  // this translator's own writes end at the memo check, which is what keeps the observer quiet.
  handle(records: ArrayLike<MutationLike>): void {
    for (let i = 0; i < records.length; i++) {
      const r = records[i]!;
      if (r.type === "childList") {
        for (let j = 0; j < r.addedNodes.length; j++) {
          const added = r.addedNodes[j]!;
          if (!this.excluded(added)) this.translateTree(added);
        }
      } else if (r.type === "characterData") {
        if (r.target.nodeType === TEXT && !this.excluded(r.target)) this.translateTextNode(r.target);
      } else if (r.type === "attributes" && r.attributeName !== null) {
        const name = r.attributeName;
        if ((TRANSLATED_ATTRIBUTES as readonly string[]).includes(name) && !this.excluded(r.target)) {
          this.translateAttribute(r.target, name);
        }
      }
    }
  }

  // Whether a node lies where nothing is translated: under a marked element or inside an element
  // whose content is not page copy. An element's own attributes count by its ancestors only.
  excluded(n: NodeLike): boolean {
    if (marked(n)) return true;
    for (let p = n.parentNode; p; p = p.parentNode) {
      if (marked(p) || OPAQUE_CONTENT.has(tag(p))) return true;
    }
    return false;
  }

  private translateTextNode(n: NodeLike): void {
    const cur = n.data ?? "";
    const memo = this.texts.get(n);
    if (memo && memo.out === cur) return;
    const out = this.tr(cur);
    if (out === cur) {
      this.texts.delete(n);
      return;
    }
    this.texts.set(n, { src: cur, out });
    n.data = out;
  }

  private translateAttribute(el: NodeLike, name: string): void {
    const cur = el.getAttribute?.(name);
    if (cur === null || cur === undefined) return;
    let byName = this.attrs.get(el);
    const memo = byName?.get(name);
    if (memo && memo.out === cur) return;
    const out = this.tr(cur);
    if (out === cur) {
      byName?.delete(name);
      return;
    }
    if (!byName) {
      byName = new Map();
      this.attrs.set(el, byName);
    }
    byName.set(name, { src: cur, out });
    el.setAttribute?.(name, out);
  }
}
