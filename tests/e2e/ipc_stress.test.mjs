// The real application under calls from its page that an unlucky user or a hostile page could
// make: 20,000 small calls, presets read over and over, a name of 10 MB, 3,000 calls pending
// while the page reloads, the demo window opened again and again and closed while calls fly,
// calls during a capture. The process lives through all of it and the page still works.
import assert from "node:assert/strict";

import { App, log, main, sleep, waitFor } from "./lib/harness.mjs";

// Starts `body` (an async function's text, with `call(cmd, args)` at hand) in the current page
// and waits for its value; the work runs in the page, so no script timeout cuts it short.
async function inPage(app, what, body, { timeout = 120000 } = {}) {
  const key = `__stress${Math.random().toString(36).slice(2)}`;
  // A driver error with the process gone is the process's death.
  const execute = async (script) => {
    try {
      return await app.s.execute(script);
    } catch (e) {
      assert.ok(app.alive(), `the application died before or during: ${what}`);
      throw e;
    }
  };
  await execute(
    `const call = (cmd, args = {}) =>
       window.__ipc.postMessage(JSON.stringify({ cmd, args }))
         .then((text) => JSON.parse(text));
     window["${key}"] = { done: false };
     (async () => { ${body} })().then(
       (value) => { window["${key}"] = { done: true, value }; },
       (e) => { window["${key}"] = { done: true, error: String(e) }; });
     return true;`,
  );
  const deadline = Date.now() + timeout;
  for (;;) {
    const r = await execute(`return window["${key}"] ?? null;`);
    if (r && r.done) {
      assert.equal(r.error, undefined, `${what}: ${r.error}`);
      return r.value;
    }
    assert.ok(Date.now() < deadline, `timed out: ${what}`);
    await sleep(250);
  }
}

// Clicks "打开示例窗口" and waits for the new demo window's page (the last one may still be
// closing), then goes back to the main window.
const seenDemos = new Set();
async function openDemo(app) {
  await app.click("打开示例窗口");
  await waitFor(
    "a new demo window",
    async () => {
      for (const h of await app.s.windowHandles()) {
        if (seenDemos.has(h) || h === app.mainHandle) continue;
        try {
          await app.s.switchTo(h);
          if (!(await app.s.url()).includes("view=demo")) continue;
          if (
            !(await app.s.execute("return document.body.innerText;")).includes(
              "BrindleMoss 示例对话",
            )
          )
            continue;
          seenDemos.add(h);
          return h;
        } catch {
          // closing as we looked
        }
      }
      return null;
    },
    { timeout: 15000, interval: 200 },
  );
  await app.switchToMain();
}

async function expectServed(app) {
  const presets = await inPage(app, "a call after", "return (await call('list_presets')).length;");
  assert.ok(presets >= 4, `the presets are still listed (${presets})`);
}

await main("ipc_stress", async (ctx) => {
  const app = await App.launch(ctx);
  await app.waitText("开始一次新采集", { timeout: 15000 });

  // The page may send nothing elsewhere: a hostile script's fetch of the settings is refused.
  const policy = await inPage(
    app,
    "the page's content policy",
    `const seen = [];
     document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
     const header = (await fetch('./index.html')).headers.get('content-security-policy');
     const settings = await call('get_settings');
     const sent = await fetch('http://127.0.0.1:9/', { method: 'POST', body: JSON.stringify(settings) })
       .then(() => true, () => false);
     await new Promise((done) => setTimeout(done, 200));
     return { header, sent, seen };`,
  );
  assert.match(policy.header, /script-src 'self';/);
  assert.equal(policy.sent, false);
  assert.deepEqual(policy.seen, ["connect-src"]);

  const small = await inPage(
    app,
    "20,000 small calls",
    `let good = 0;
     for (let start = 0; start < 20000; start += 1000) {
       const wave = [];
       for (let i = 0; i < 1000; ++i)
         wave.push(call('native_backend_ping').then((v) => { if (v.platform) ++good; }));
       await Promise.all(wave);
     }
     return good;`,
    { timeout: 240000 },
  );
  assert.equal(small, 20000);
  log("20,000 small calls answered");

  const refusals = await inPage(
    app,
    "a name of 10 MB and one with a NUL",
    `const preset = { overlapPx: 80, renderDelayMs: 800, rowMergeThreshold: 15,
                      confidenceThreshold: 0.5, scrollChunk: 5, maxEmptyFrames: 5 };
     const out = [];
     for (const name of ['n'.repeat(10 * 1024 * 1024), 'a\\u0000b'])
       out.push(await call('save_preset', { preset: { ...preset, name } })
         .then(() => 'saved', (e) => (e instanceof Error ? e.message : String(e))));
     await call('save_preset', { preset: { ...preset, name: '长'.repeat(100) } });
     let listed = 0;
     for (let round = 0; round < 30; ++round) listed = (await call('list_presets')).length;
     return { out, listed };`,
  );
  assert.deepEqual(refusals.out, ["模板名称不能超过 100 个字符", "模板名称不能包含控制字符"]);
  assert.equal(refusals.listed, 5);

  for (let round = 0; round < 3; ++round) {
    await app.s.execute(
      `for (let i = 0; i < 3000; ++i)
         window.__ipc.postMessage(
           JSON.stringify({ cmd: i % 2 ? 'list_tasks' : 'list_presets', args: {} })).catch(() => {});
       setTimeout(() => location.reload(), 0);
       return true;`,
    );
    await app.waitText("开始一次新采集", { timeout: 20000 });
    assert.ok(app.alive(), "alive after a reload with calls pending");
  }
  await expectServed(app);
  log("reloads with 3,000 calls pending survived");

  // The demo window, opened again and again (each opening closes the last), then closed, while
  // the main page calls without a pause.
  await app.s.execute(
    `window.flying = true; window.flown = 0;
     (async () => {
       while (window.flying) {
         const wave = [];
         for (let i = 0; i < 100; ++i)
           wave.push(window.__ipc.postMessage(
             JSON.stringify({ cmd: 'get_settings', args: {} })).then(() => ++window.flown));
         await Promise.all(wave);
       }
     })();
     return true;`,
  );
  for (let round = 0; round < 6; ++round) await openDemo(app);
  await inPage(app, "closing the demo", "await call('plugin:window|close', { label: 'demo' });");
  const flown = await app.s.execute("window.flying = false; return window.flown;");
  assert.ok(flown > 0, "the main page's calls were answered");
  assert.ok(app.alive(), "alive after the demo windows");
  log(`${flown} calls beside the demo windows`);

  // A capture of the demo window, with calls all the while.
  await openDemo(app);
  const during = await inPage(
    app,
    "calls during a capture",
    `const run = call('start_capture', { options: {
       region: { x: 80, y: 120, width: 520, height: 500 }, direction: 'down', maxFrames: 4 } });
     let settled = false;
     run.finally(() => { settled = true; }).catch(() => {});
     let calls = 0;
     while (!settled) {
       const wave = [];
       for (let i = 0; i < 500; ++i) wave.push(call('list_tasks').then(() => ++calls));
       await Promise.all(wave);
     }
     const done = await run;
     return { calls, taskId: done.taskId };`,
    { timeout: 180000 },
  );
  assert.ok(during.calls > 0 && during.taskId > 0, JSON.stringify(during));
  await expectServed(app);
  log(`${during.calls} calls during a capture`);
});
