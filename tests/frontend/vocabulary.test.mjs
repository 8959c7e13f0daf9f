// Every Chinese status word the backend writes must be one the page knows:
// the words are read from the C++ sources and looked up in vocabulary.json,
// the list the page's rules are built from.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const root = process.env.PLUMACAST_SOURCE_DIR;
const vocabulary = JSON.parse(readFileSync(join(root, "src/frontend/vocabulary.json"), "utf8"));
const CJK = /[\u4e00-\u9fff]/;

function sources(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...sources(p));
    else if (/\.(cpp|hpp)$/.test(name)) out.push(p);
  }
  return out;
}

// Status words as the backend writes them: assignments and comparisons of a
// status field, status setters, status lists and the health table.
function scan() {
  const found = { status: new Map(), health: new Map(), schedule: new Map() };
  const note = (map, word, where) => {
    if (CJK.test(word) && !map.has(word)) map.set(word, where);
  };
  for (const file of sources(join(root, "src/plumacast"))) {
    const text = readFileSync(file, "utf8");
    const rel = relative(root, file);
    for (const m of text.matchAll(/\b(?:status|finishing_status)\s*(?:=|==|!=)\s*"([^"]+)"/g)) note(found.status, m[1], rel);
    for (const m of text.matchAll(/\bset_\w*status\w*\([^;]*?"([^"]+)"/g)) note(found.status, m[1], rel);
    for (const m of text.matchAll(/\bk\w*Status\w*\s*\{([^{}]*)\}/g)) {
      for (const w of m[1].matchAll(/"([^"]+)"/g)) note(found.status, w[1], rel);
    }
    for (const m of text.matchAll(/status[^;\n]*'([^'\n]+)'/g)) note(found.status, m[1], rel);
    for (const m of text.matchAll(/\{"([a-z]+)",\s*"([^"]+)"\}/g)) {
      if (CJK.test(m[2]) && /health_(?:status|label)/.test(text)) found.health.set(m[1], m[2]);
    }
    for (const m of text.matchAll(/\bhealth_label\s*=\s*"([^"]+)"/g)) found.health.set("disabled", m[1]);
    if (/schedule/.test(rel)) {
      for (const m of text.matchAll(/\blabel\s*=\s*"([^"]+)"/g)) note(found.schedule, m[1], rel);
    }
  }
  return found;
}

test("the page knows every status word the backend writes", () => {
  const found = scan();
  const known = new Set([
    ...vocabulary.room_statuses,
    ...vocabulary.recording_statuses,
    ...vocabulary.finishing_statuses,
    ...vocabulary.transcode_statuses,
    ...vocabulary.integrity_statuses,
  ]);
  // The scan must see the words we know are there, or it proves nothing.
  for (const w of ["收尾中", "兼容处理中", "自动恢复中", "磁盘切换中"]) assert.ok(found.status.has(w), `scan missed ${w}`);
  const unknown = [...found.status].filter(([w]) => !known.has(w)).map(([w, f]) => `${w} (${f})`);
  assert.deepEqual(unknown, [], "status words the page does not know; add them to src/frontend/vocabulary.json and its rules");
});

test("the health words match the backend's table", () => {
  const found = scan();
  assert.ok(found.health.size >= 6, "scan missed the health table");
  for (const [status, label] of found.health) {
    assert.equal(vocabulary.health[status], label, `health word ${status}`);
  }
  for (const [status, text] of Object.entries(vocabulary.health_page_texts)) {
    assert.ok(status in vocabulary.health, `page health text for unknown word ${status}`);
    assert.ok(text.length > 0);
  }
});

test("the schedule labels are known", () => {
  const found = scan();
  assert.ok(found.schedule.size > 0, "scan missed the schedule labels");
  const unknown = [...found.schedule.keys()].filter(
    (w) => !vocabulary.schedule_labels.includes(w) && !vocabulary.schedule_label_prefixes.some((p) => w.startsWith(p)),
  );
  assert.deepEqual(unknown, []);
});
