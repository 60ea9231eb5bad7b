import { describe, expect, it } from "vitest";
import { Translator, type MutationLike, type NodeLike } from "../../src/i18n/dom";

// A minimal stand-in for the browser DOM: elements with attributes and children, text nodes.
class FakeText implements NodeLike {
  nodeType = 3;
  parentNode: NodeLike | null = null;
  childNodes: NodeLike[] = [];
  constructor(public data: string) {}
}

class FakeElement implements NodeLike {
  nodeType = 1;
  parentNode: NodeLike | null = null;
  childNodes: NodeLike[] = [];
  private attrs = new Map<string, string>();
  constructor(public tagName: string, attrs: Record<string, string> = {}, children: NodeLike[] = []) {
    for (const [k, v] of Object.entries(attrs)) this.attrs.set(k, v);
    for (const c of children) this.append(c);
  }
  append(c: NodeLike): void {
    c.parentNode = this;
    this.childNodes.push(c);
  }
  hasAttribute(n: string): boolean { return this.attrs.has(n); }
  getAttribute(n: string): string | null { return this.attrs.get(n) ?? null; }
  setAttribute(n: string, v: string): void { this.attrs.set(n, v); }
}

const el = (tag: string, attrs: Record<string, string> = {}, ...children: NodeLike[]) => new FakeElement(tag, attrs, children);
const text = (s: string) => new FakeText(s);

function texts(n: NodeLike): string[] {
  if (n.nodeType === 3) return [n.data ?? ""];
  return Array.from(n.childNodes).flatMap(texts);
}

function page() {
  const addr = text("线路 #3 · 1.2.3.4");
  const doc = el("HTML", {},
    el("BODY", {},
      el("BUTTON", { title: "隐藏到托盘", "aria-label": "隐藏到托盘" }, text("跳过")),
      el("INPUT", { placeholder: "搜索" }),
      el("SPAN", { "data-no-i18n": "", title: "账号" }, addr, el("B", {}, text("默认"))),
      el("SCRIPT", {}, text("const s = '加速';")),
      el("STYLE", {}, text(".a::after { content: '加速'; }")),
      el("P", {}, text("验证 2 条：2 条可用"), text(" 正在加速 ")),
    ));
  return { doc, addr };
}

describe("Translator", () => {
  it("translates text and attributes, leaving marked, script and style content alone", () => {
    const { doc } = page();
    new Translator().translateTree(doc);
    expect(texts(doc)).toEqual([
      "Skip", "线路 #3 · 1.2.3.4", "默认", "const s = '加速';", ".a::after { content: '加速'; }",
      "Validated 2 lines: 2 usable", " Accelerating ",
    ]);
    const body = doc.childNodes[0]!;
    const button = body.childNodes[0]!;
    expect(button.getAttribute!("title")).toBe("Hide to tray");
    expect(button.getAttribute!("aria-label")).toBe("Hide to tray");
    expect(body.childNodes[1]!.getAttribute!("placeholder")).toBe("Search");
    expect(body.childNodes[2]!.getAttribute!("title")).toBe("账号");
  });

  it("restores the exact source after a round trip, twice", () => {
    const { doc } = page();
    const before = texts(doc);
    const t = new Translator();
    for (let i = 0; i < 2; i++) {
      t.translateTree(doc);
      t.restoreTree(doc);
      expect(texts(doc)).toEqual(before);
      expect(doc.childNodes[0]!.childNodes[0]!.getAttribute!("title")).toBe("隐藏到托盘");
    }
  });

  it("takes a text the page changed meanwhile as the new source", () => {
    const label = text("开始加速");
    const doc = el("BODY", {}, el("BUTTON", {}, label));
    const t = new Translator();
    t.translateTree(doc);
    expect(label.data).toBe("Start");
    label.data = "停止加速";
    t.handle([{ type: "characterData", target: label, addedNodes: [], attributeName: null }]);
    expect(label.data).toBe("Stop");
    t.restoreTree(doc);
    expect(label.data).toBe("停止加速");

    // Changed after the last translation and before the observer saw it: kept as the page wrote it.
    t.translateTree(doc);
    label.data = "去导入线路";
    t.restoreTree(doc);
    expect(label.data).toBe("去导入线路");
  });

  it("translates only what mutations name, and its own writes end there", () => {
    const doc = el("BODY", {}, el("DIV", { "data-no-i18n": "" }));
    const seen: string[] = [];
    const t = new Translator((s) => { seen.push(s); return s === "删除" ? "Delete" : s === "关闭" ? "Close" : s; });
    t.translateTree(doc);
    seen.length = 0;

    const added = el("BUTTON", { title: "关闭" }, text("删除"));
    doc.append(added);
    const hidden = text("删除");
    doc.childNodes[0]!.childNodes = [hidden];
    hidden.parentNode = doc.childNodes[0]!;
    const records: MutationLike[] = [
      { type: "childList", target: doc, addedNodes: [added], attributeName: null },
      { type: "childList", target: doc.childNodes[0]!, addedNodes: [hidden], attributeName: null },
    ];
    t.handle(records);
    expect(texts(added)).toEqual(["Delete"]);
    expect(added.getAttribute("title")).toBe("Close");
    expect(hidden.data).toBe("删除");
    expect(seen.sort()).toEqual(["关闭", "删除"]);

    // The records its own writes produce change nothing and translate nothing again.
    seen.length = 0;
    t.handle([
      { type: "characterData", target: added.childNodes[0]!, addedNodes: [], attributeName: null },
      { type: "attributes", target: added, addedNodes: [], attributeName: "title" },
    ]);
    expect(seen).toEqual([]);
    expect(texts(added)).toEqual(["Delete"]);
  });

  it("keeps attributes other than placeholder, title and aria-label", () => {
    const input = el("INPUT", { value: "删除", placeholder: "删除" });
    new Translator().translateTree(el("BODY", {}, input));
    expect(input.getAttribute("value")).toBe("删除");
    expect(input.getAttribute("placeholder")).toBe("Delete");
  });
});
