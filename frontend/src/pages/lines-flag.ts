// Flags of the region table; a code without a flag draws a grey globe.

import { findRegion } from "../lib/regions";
import { el } from "../ui/dom";

const files = import.meta.glob<string>("/node_modules/flag-icons/flags/4x3/*.svg", {
  eager: true,
  query: "?url",
  import: "default",
});
const byCode = new Map<string, string>();
for (const [path, url] of Object.entries(files)) byCode.set(path.replace(/^.*\//, "").replace(/\.svg$/, ""), url);

const kGlobe =
  '<svg viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="1.6"/>' +
  '<path d="M3 12h18M12 3c3 3.2 3 14.8 0 18M12 3c-3 3.2-3 14.8 0 18" fill="none" stroke="currentColor" stroke-width="1.4"/></svg>';

export function flag(code: string): HTMLElement {
  const c = code.trim().toLowerCase();
  const url = findRegion(c) ? byCode.get(c) : undefined;
  if (url) {
    const img = el("img", "lp-flag");
    img.src = url;
    img.alt = "";
    img.loading = "lazy";
    return img;
  }
  const g = el("span", "lp-flag lp-globe");
  g.innerHTML = kGlobe; // fixed markup, never data
  return g;
}
