// Every event code the backend writes into the event log has a Chinese label
// on the page: the codes are read from the C++ sources (the level and code
// pair of each event-log call), so a new code without a label fails here.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const lib = await import(process.env.PLUMACAST_FRONTEND_LIB);
const root = process.env.PLUMACAST_SOURCE_DIR;

function sources(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...sources(p));
    else if (/\.(cpp|hpp)$/.test(name)) out.push(p);
  }
  return out;
}

const CODE = String.raw`"[a-z][a-z0-9_]*"`;
// A level (a literal word or a variable named for it) and then the code:
// a literal, or a choice between two literals. A level word that follows
// another string literal is a list of keys, not a call.
const LEVEL_THEN_CODE = new RegExp(
  String.raw`(?<!"\s*,\s*)(?:"(?:info|warning|error)"|\b[\w.>-]*level\w*)\s*,\s*((?:[\w.>-]+\s*\?\s*)?${CODE}(?:\s*:\s*${CODE})?)`,
  "g",
);
// Writers that fix the level themselves and take the code first.
const CODE_ONLY = new RegExp(String.raw`\blog_row\(\s*[^,()]+,\s*(${CODE})`, "g");

function writtenCodes() {
  const found = new Map();
  for (const file of sources(join(root, "src/plumacast"))) {
    const text = readFileSync(file, "utf8");
    if (!/event_log|log_event|log_row|\blog\(/.test(text)) continue;
    for (const re of [LEVEL_THEN_CODE, CODE_ONLY]) {
      for (const m of text.matchAll(re)) {
        for (const c of m[1].matchAll(/"([a-z][a-z0-9_]*)"/g)) if (!found.has(c[1])) found.set(c[1], relative(root, file));
      }
    }
  }
  return found;
}

test("every event code the backend writes has a Chinese label", () => {
  const found = writtenCodes();
  // The scan must see codes of each kind of writer, or it proves nothing:
  // a literal level, a variable level, a choice of codes and a fixed-level writer.
  for (const code of ["ui_process_failed", "review_finished", "product_auto_start", "product_login_ready", "stop_request", "startup"]) {
    assert.ok(found.has(code), `scan missed ${code}`);
  }
  const CJK = /[\u4e00-\u9fff]/;
  const missing = [...found].filter(([code]) => !CJK.test(lib.eventLabel(code))).map(([code, file]) => `${code} (${file})`);
  assert.deepEqual(missing, [], "event codes without a label; add them to EVENT_LABELS in src/frontend/src/assist.ts");
});
