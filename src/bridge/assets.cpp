/*
 * Answers requests for the fallback page and labels file names with a Content-Type. The provider
 * from BuiltinAssets hands out three texts compiled in here: the page, which links its style sheet
 * and script by relative name, so the browser comes back to the same provider for them. The script
 * then calls the bridge's /api/ routes with the token and follows the event stream. ContentTypeFor
 * is separate from the provider and works on the name alone, so it also serves names no built-in
 * text has. Nothing here changes after start-up, so calls share no mutable state.
 */
#include "bridge/assets.hpp"

#include <array>
#include <utility>

#include "common/text.hpp"

namespace velk::bridge {

namespace {

// Keys are lower case and carry no dot, because the lookup compares them exactly with a lowered
// extension. The count must equal the rows: a larger one would leave empty pairs at the end, and a
// name ending in a dot would match one and get an empty type. The bridge sends nosniff, so a
// script with a non-script type here would not run.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
}};

// Scripts stay in files of their own: the pages run under a policy without inline script.
constexpr std::string_view kIndex = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>VELK加速器</title>
<link rel="stylesheet" href="builtin.css">
</head>
<body>
<h1>VELK加速器</h1>
<p>前端界面尚未构建：这是内置的检查页，经浏览器桥调用服务接口并接收事件。</p>
<p>版本：<span id="version">…</span></p>
<h2>状态</h2>
<pre id="status">等待 status 事件…</pre>
<h2>调用方法</h2>
<form id="call">
<input id="method" placeholder="方法名，如 Version" required>
<input id="args" placeholder="参数（JSON 列表）" value="[]">
<button type="submit">调用</button>
</form>
<pre id="result"></pre>
<h2>事件</h2>
<ol id="events" reversed></ol>
<script src="builtin.js"></script>
</body>
</html>
)";

// Served separately as builtin.css, since the bridge's default-src 'self' policy blocks inline
// styles too. The #method and #args rules depend on the ids in kIndex.
constexpr std::string_view kStyle = R"(body { font: 14px/1.5 sans-serif; margin: 2em; background: #070912; color: #dde; }
pre { background: #111826; padding: .6em; white-space: pre-wrap; word-break: break-all; }
input { background: #111826; color: #dde; border: 1px solid #334; padding: .3em; }
#method { width: 14em; } #args { width: 28em; }
ol { font-family: monospace; font-size: 12px; }
)";

// Looks elements up as soon as it runs, so kIndex must load it after them and keep their ids. In
// the event reader, buf carries an unfinished frame over to the next read; "event: status\ndata:
// {}\n\n" becomes show('status', '{}'), while the bridge's retry line and keep-alive comment have
// no data and are skipped.
constexpr std::string_view kScript = R"('use strict';
// The token comes once in the address; it stays in this origin's session storage and travels
// in a header, never in a cookie (which every port of this host would receive).
const params = new URLSearchParams(location.search);
if (params.has('token')) {
  sessionStorage.setItem('velk.token', params.get('token'));
  history.replaceState(null, '', location.pathname);
}
const token = sessionStorage.getItem('velk.token') || '';
async function call(method, args) {
  const r = await fetch('/api/' + encodeURIComponent(method), {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'X-Velk-Token': token},
    body: JSON.stringify(args),
  });
  const body = await r.json();
  if (!r.ok) throw new Error(body.error || r.statusText);
  return body;
}
call('Version', []).then(v => { document.getElementById('version').textContent = v; },
                         e => { document.getElementById('version').textContent = e.message; });
call('Status', []).then(s => { document.getElementById('status').textContent = JSON.stringify(s, null, 2); },
                        () => {});
document.getElementById('call').addEventListener('submit', async ev => {
  ev.preventDefault();
  const out = document.getElementById('result');
  try {
    const args = JSON.parse(document.getElementById('args').value || '[]');
    out.textContent = JSON.stringify(await call(document.getElementById('method').value, args), null, 2);
  } catch (e) {
    out.textContent = '错误：' + e.message;
  }
});
const list = document.getElementById('events');
function show(name, data) {
  if (name === 'status') document.getElementById('status').textContent = JSON.stringify(JSON.parse(data), null, 2);
  const li = document.createElement('li');
  li.textContent = new Date().toLocaleTimeString() + ' ' + name + ' ' + data;
  list.prepend(li);
  while (list.children.length > 200) list.lastChild.remove();
}
// Server-sent events read through fetch, which can carry the header.
async function events() {
  for (;;) {
    try {
      const r = await fetch('/api/events', {headers: {'X-Velk-Token': token}});
      if (!r.ok || !r.body) throw new Error(r.statusText);
      const reader = r.body.pipeThrough(new TextDecoderStream()).getReader();
      let buf = '';
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        buf += value.replace(/\r\n?/g, '\n');
        let end;
        while ((end = buf.indexOf('\n\n')) >= 0) {
          let name = 'message', data = [];
          for (const line of buf.slice(0, end).split('\n')) {
            if (line.startsWith('event:')) name = line.slice(6).trim();
            else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
          }
          buf = buf.slice(end + 2);
          if (data.length) show(name, data.join('\n'));
        }
      }
    } catch (e) {
      // a refused or broken stream is tried again below
    }
    await new Promise(r => setTimeout(r, 2000));
  }
}
events();
)";

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "v1.2/readme" the dot is at 2 and the
  // slash at 4, so the name has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    // Only the part after the last dot counts, so "app.min.JS" gives "js".
    const std::string ext = ToLowerASCII(path.substr(dot + 1));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

// Matches whole names, case included, and copies the text into each Asset. Any other path yields
// nullopt, which the bridge answers with 404.
AssetProvider BuiltinAssets() {
  return [](std::string_view path) -> std::optional<Asset> {
    if (path == "index.html") return Asset{std::string(kIndex)};
    if (path == "builtin.js") return Asset{std::string(kScript)};
    if (path == "builtin.css") return Asset{std::string(kStyle)};
    return std::nullopt;
  };
}

}  // namespace velk::bridge
