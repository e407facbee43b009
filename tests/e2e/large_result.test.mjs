// A store of years: 1,001 tasks, one of them a 50 MB TXT, one task row and one preset with a
// value of the wrong kind. The page loads everything else and counts the rows it left out; the
// big result shows its first screen while the rest is read as it scrolls, and the core answers
// the page's calls meanwhile; its re-export to JSON does not hold the window either. Prints the
// times it measured (no timed assertion: figures belong to the bench).
//   --measure: print the figures only, without the damaged rows and without assertions (for a
//   build from before these changes).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import {
  App,
  DATA_DIR,
  log,
  main,
  sleep,
  sql,
  waitFor,
} from "./lib/harness.mjs";

const MEASURE = process.argv.includes("--measure");
const BIG_MB = 50;
const SMALL_TASKS = 1000;

function check(fn) {
  if (!MEASURE) fn();
}

// Resident memory of the process now and at its peak, MB.
function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const mb = (key) =>
    Number(status.match(new RegExp(`${key}:\\s+(\\d+)`))[1]) / 1024;
  return { now: mb("VmRSS"), peak: mb("VmHWM") };
}

// One call through the IPC bridge from the page, timed there; null when it did not answer in
// time.
async function timedCall(app, cmd, args = {}, timeout = 120000) {
  const t0 = Date.now();
  const pageMs = await Promise.race([
    app.s.execute(
      `const [cmd, args] = arguments;
       const t0 = performance.now();
       return window.__ipc.postMessage(JSON.stringify({ cmd, args }))
         .then(() => performance.now() - t0, (e) => "rejected: " + e);`,
      [cmd, args],
    ),
    sleep(timeout).then(() => null),
  ]);
  return { pageMs, wallMs: Date.now() - t0 };
}

function seed(withDamage) {
  const exports = path.join(DATA_DIR, "exports");
  fs.mkdirSync(exports, { recursive: true });
  const small = path.join(exports, "small.txt");
  fs.writeFileSync(small, "一行\n");
  const big = path.join(exports, "big.txt");
  const fd = fs.openSync(big, "w");
  let size = 0;
  let n = 0;
  const rows = [];
  while (size < BIG_MB * 1024 * 1024) {
    const line = `大结果第 ${n} 行：早上好，今天的会议改到下午三点 The build is green again.\n`;
    rows.push(line);
    size += Buffer.byteLength(line);
    n += 1;
    if (rows.length === 10000) {
      fs.writeSync(fd, rows.join(""));
      rows.length = 0;
    }
  }
  fs.writeSync(fd, rows.join(""));
  fs.closeSync(fd);
  const now = Date.now();
  const q = (s) => s.replaceAll("'", "''");
  sql(
    `WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ${SMALL_TASKS})
     INSERT INTO tasks (created_at, completed_at, status, app_label, region_x, region_y, region_w,
       region_h, direction, frame_count, line_count, elapsed_ms, output_path)
     SELECT ${now - 100000} - i, ${now - 100000} - i, 'completed', '小任务 ' || i, 0, 0, 300, 200,
       'down', 1, 1, 10, '${q(small)}' FROM k;
     INSERT INTO tasks (created_at, completed_at, status, app_label, region_x, region_y, region_w,
       region_h, direction, frame_count, line_count, elapsed_ms, output_path)
     VALUES (${now}, ${now}, 'completed', '大结果', 0, 0, 300, 200, 'down', 9, ${n}, 10,
       '${q(big)}');`,
  );
  if (withDamage) {
    sql(
      `INSERT INTO tasks (created_at, completed_at, status, app_label, region_x, region_y, region_w,
         region_h, direction, output_path)
       VALUES (${now - 50}, ${now - 50}, 'completed', '坏行', 'abc', 0, 300, 200, 'down', '${q(small)}');
       INSERT INTO presets (name, is_builtin) VALUES ('坏模板', 'yes');`,
    );
  }
  return { lines: n };
}

main("e2e.large_result", async (ctx) => {
  const app = await App.launch(ctx, { timeout: 60000 });
  await app.waitText("开始一次新采集", { timeout: 30000 });
  const { lines } = seed(!MEASURE);
  log(`seeded ${SMALL_TASKS + 1} tasks, a ${BIG_MB} MB TXT of ${lines} lines`);

  await app.s.cmd("POST", "/refresh", {});
  await app.waitText("大结果", { tag: "strong", timeout: 30000 });
  const body = await app.bodyText();
  check(() => {
    assert.match(body, /有记录无法读取，已略过：任务记录 1 条，采集模板 1 个/);
    assert.doesNotMatch(body, /初始化失败/);
    assert.match(body, /小任务 1\b/);
  });

  log("opening the big result");
  const before = memory(app.pid);
  // Page-side times: the click, and the first text of the result shown.
  await app.s.execute(
    `window.__clickAt = null;
     window.__shownAt = null;
     document.addEventListener("click", () => { window.__clickAt ??= performance.now(); }, true);
     const seen = new MutationObserver(() => {
       const t = document.querySelector(".result-text");
       if (t && t.textContent.includes("大结果第 0 行")) {
         window.__shownAt = performance.now();
         seen.disconnect();
       }
     });
     seen.observe(document.body, { childList: true, subtree: true, characterData: true });`,
  );
  const t0 = Date.now();
  await (await app.byText("大结果", { tag: "strong" })).click();
  // a call from the page while the result is being read, answered whenever it is
  await app.s.execute(
    `window.__ping = null;
     const t0 = performance.now();
     window.__ipc
       .postMessage(JSON.stringify({ cmd: "native_backend_ping", args: {} }))
       .then(() => { window.__ping = performance.now() - t0; });`,
  );
  await waitFor(
    "the first line",
    () => app.byText("大结果第 0 行", { contains: true, tag: ".result-text" }),
    { timeout: 240000, interval: 50 },
  );
  const firstScreen = Date.now() - t0;
  const inPage = await app.s.execute(
    "return window.__shownAt - window.__clickAt;",
  );
  log(
    `first screen after ${firstScreen} ms (${Math.round(inPage)} ms from the click in the page)`,
  );
  const during = await waitFor(
    "the ping's answer",
    () => app.s.execute("return window.__ping;"),
    {
      timeout: 120000,
    },
  ).catch(() => null);
  log(
    `ping sent with the click: answered after ${during === null ? "never" : `${Math.round(during)} ms`}`,
  );
  check(() => assert.notEqual(during, null, "the ping was answered"));

  // Scrolls to the end of what is shown for a while; how far the text got.
  const scrollFor = async (ms) => {
    const until = Date.now() + ms;
    let shown = 0;
    while (Date.now() < until) {
      shown = await app.s.execute(
        `const doc = document.querySelector(".result-document");
         doc.scrollTop = doc.scrollHeight;
         return doc.querySelector(".result-text").childElementCount;`,
      );
      await sleep(100);
    }
    return shown;
  };
  const shown = await scrollFor(5000);
  log(`after 5 s of scrolling: ${shown} pieces of 256 KiB shown`);
  const ping2 = await timedCall(app, "native_backend_ping");
  log(
    `ping while scrolling: page ${JSON.stringify(ping2.pageMs)} ms, wall ${ping2.wallMs} ms`,
  );

  log("re-export of the big result to JSON");
  const exportStart = Date.now();
  const exported = app.s.execute(
    `return window.__ipc.postMessage(JSON.stringify({ cmd: "re_export_task",
       args: { taskId: arguments[0], format: "json" } })).then((r) => r, (e) => "rejected: " + e);`,
    [sql("SELECT id FROM tasks WHERE app_label = '大结果'")[0].id],
  );
  await sleep(300);
  const ping3 = await timedCall(app, "native_backend_ping");
  const answer = await exported;
  const exportMs = Date.now() - exportStart;
  const after = memory(app.pid);
  const jsonPath = path.join(DATA_DIR, "exports", "big.json");
  const jsonMb = fs.statSync(jsonPath).size / (1024 * 1024);
  log(
    `ping during the re-export: page ${JSON.stringify(ping3.pageMs)} ms, wall ${ping3.wallMs} ms`,
  );
  log(
    `re-export: ${exportMs} ms, ${jsonMb.toFixed(1)} MB written, answer ${String(answer).slice(0, 80)}`,
  );
  log(
    `memory: ${before.now.toFixed(0)} MB before, ${after.now.toFixed(0)} MB after, peak ${after.peak.toFixed(0)} MB`,
  );
  check(() => {
    assert.notEqual(ping3.pageMs, null);
    assert.ok(
      ping3.wallMs < exportMs,
      "the ping was answered before the re-export ended",
    );
    const doc = JSON.parse(
      typeof answer === "string" ? answer : JSON.stringify(answer),
    );
    assert.equal(doc.lineCount, lines);
  });
});
