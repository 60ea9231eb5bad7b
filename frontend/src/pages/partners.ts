// The partners page: two offers, each opening its partner's page in the default browser.

import { byId, el } from "../ui/dom";
import { toast } from "../ui/toast";
import { offers, openable, type Offer } from "./partners-model";
import "./partners.css";

function card(o: Offer): HTMLElement {
  const c = el("article", "card pt-card");
  c.dataset["offer"] = o.id;
  const h = el("h2", "pt-title", o.title);
  const p = el("p", "pt-text", o.text);
  const b = el("button", "btn btn-primary btn-sm", "查看详情");
  b.type = "button";
  const ok = openable(o.url);
  b.disabled = !ok;
  if (!ok) b.title = "暂未提供链接";
  b.addEventListener("click", () => {
    if (!openable(o.url)) {
      toast("只能打开 https:// 开头的地址", "bad");
      return;
    }
    // The shell hands new windows to the default browser; with noopener there is no handle back.
    window.open(o.url, "_blank", "noopener,noreferrer");
  });
  const foot = el("div", "pt-foot");
  foot.append(b);
  if (!ok) foot.append(el("span", "pt-none", "暂未提供链接"));
  c.append(h, p, foot);
  return c;
}

function render(): void {
  const page = byId("page-partners");
  const grid = el("div", "pt-grid");
  grid.append(...offers(import.meta.env as Record<string, string | undefined>).map(card));
  const note = el("p", "pt-note", "赞助与产品信息均由合作伙伴提供。");
  page.querySelector(".placeholder")?.remove();
  page.append(grid, note);
}

render();
