// The page reads the bridge's event stream through fetch: events must come out whole and in
// order however the bytes are cut, with the stream's comments and retry hints skipped.

import { describe, expect, it } from "vitest";
import { readEventStream } from "../../src/api";

function streamOf(chunks: (string | Uint8Array)[]): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  return new ReadableStream({
    start(c) {
      for (const ch of chunks) c.enqueue(typeof ch === "string" ? enc.encode(ch) : ch);
      c.close();
    },
  });
}

async function read(chunks: (string | Uint8Array)[]): Promise<[string, string][]> {
  const got: [string, string][] = [];
  await readEventStream(streamOf(chunks), (n, d) => got.push([n, d]));
  return got;
}

describe("readEventStream", () => {
  const whole = 'retry: 2000\n\nevent: status\ndata: {"a":1}\n\n: keep-alive\n\nevent: boot:done\ndata: null\n\n';
  const want: [string, string][] = [
    ["status", '{"a":1}'],
    ["boot:done", "null"],
  ];

  it("reads events, skipping comments and retry hints", async () => {
    expect(await read([whole])).toEqual(want);
  });

  it("gives the same events whatever the cuts", async () => {
    for (let cut = 1; cut < whole.length; cut++) {
      expect(await read([whole.slice(0, cut), whole.slice(cut)])).toEqual(want);
    }
    expect(await read(whole.split(""))).toEqual(want);
  });

  it("keeps a character whose bytes arrive apart", async () => {
    const bytes = new TextEncoder().encode('event: deploy:progress\ndata: "线路"\n\n');
    const at = bytes.indexOf(0xe7) + 1;
    expect(await read([bytes.slice(0, at), bytes.slice(at)])).toEqual([["deploy:progress", '"线路"']]);
  });

  it("takes CR LF and CR line ends and joins data lines", async () => {
    expect(await read(["event: a\r\ndata: 1\r\n\r\n", "event: b\rdata: x\rdata:y\r", "\r"])).toEqual([
      ["a", "1"],
      ["b", "x\ny"],
    ]);
  });

  it("drops an event the stream ends before finishing", async () => {
    expect(await read(['event: status\ndata: {"a":1}\n'])).toEqual([]);
  });
});
