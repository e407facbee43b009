// From launch to the main window showing its loaded task list, a few times in a row, counted two
// ways:
//   harness      from before the driver starts until the harness sees the loaded page through
//                WebKitWebDriver (driver start, session, the application's start, 100 ms polls);
//   application  from the exec of the application's process to the frame after the page rendered
//                its loaded state, stamped in the page itself (exec time from /proc, about ±10 ms).
// The difference is the driver's share: before the exec, and between the frame and the poll that
// saw it. The first start also creates the store.
//   with-xvfb.sh --wm -- node launch_time.mjs   (BM_APP as for the e2e tests; BM_LAUNCH_RUNS)
import { execFileSync } from "node:child_process";
import fs from "node:fs";

import { App, main, waitFor } from "../../tests/e2e/lib/harness.mjs";

const RUNS = Number(process.env.BM_LAUNCH_RUNS ?? 5);
// Loaded: the first preset is chosen, in the same render that lists the tasks.
const PRESET = "微信聊天记录面板";

const ticks =
  Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" })) || 100;

// Wall-clock milliseconds at which process `pid` started.
function startedAt(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const start = Number(fields[19]) / ticks;
  const uptime = Number(fs.readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  return Date.now() - (uptime - start) * 1000;
}

// Installed as soon as the session is up: notes when the loaded state reaches the document and
// the frame after it. If it is there already, the install time is an upper bound.
const STAMP = `
  const [text] = arguments;
  if (!window.__bmLaunch) {
    const now = () => performance.timeOrigin + performance.now();
    const rec = { origin: performance.timeOrigin, installed: now(), dom: 0, shown: 0, early: false };
    window.__bmLaunch = rec;
    const loaded = () =>
      [...document.querySelectorAll("button")].some(
        (b) => (b.textContent || "").replace(/\\s+/g, " ").trim() === text);
    const done = () => {
      rec.dom = now();
      requestAnimationFrame(() => setTimeout(() => { rec.shown = now(); }, 0));
    };
    if (loaded()) {
      rec.early = true;
      done();
    } else {
      const observer = new MutationObserver(() => {
        if (!loaded()) return;
        observer.disconnect();
        done();
      });
      observer.observe(document, { subtree: true, childList: true, characterData: true });
    }
  }
  return window.__bmLaunch;`;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const ms = (x) => String(Math.round(x)).padStart(7);

await main("launch_time", async () => {
  const rows = [];
  for (let i = 0; i < RUNS; i++) {
    const sub = { cleanups: [] };
    const t0 = Date.now();
    const app = await App.launch(sub);
    const exec = startedAt(app.pid);
    await app.s.execute(STAMP, [PRESET]);
    await app.waitText(PRESET, { tag: "button", timeout: 20000 });
    const seen = Date.now();
    await app.waitText("采集记录", { contains: true });
    const rec = await waitFor("the page's stamp", async () => {
      const r = await app.s.execute("return window.__bmLaunch;");
      return r && r.shown ? r : null;
    });
    rows.push({
      harness: seen - t0,
      app: rec.shown - exec,
      toPage: rec.origin - exec,
      inPage: rec.shown - rec.origin,
      before: exec - t0,
      after: seen - rec.shown,
      early: rec.early,
    });
    await app.quit();
  }

  console.log(
    "run  harness  application (exec→page  page→list)  driver: before exec  after list",
  );
  rows.forEach((r, i) => {
    const bound = r.early ? "≤" : " ";
    console.log(
      `${String(i + 1).padStart(3)}  ${ms(r.harness)}  ${bound}${ms(r.app)}    (${ms(r.toPage)}  ` +
        `${ms(r.inPage)})      ${ms(r.before)}  ${ms(r.after)}`,
    );
  });
  const m = (key) => Math.round(median(rows.map((r) => r[key])));
  console.log(
    `launch to loaded task list, median of ${rows.length}: harness ${m("harness")} ms; ` +
      `application ${m("app")} ms (exec → page ${m("toPage")} ms, page → list ${m("inPage")} ms); ` +
      `WebDriver's share ${m("before") + m("after")} ms`,
  );
  console.log(
    "target: application under 1000 ms (the first start also creates the store)",
  );
});
