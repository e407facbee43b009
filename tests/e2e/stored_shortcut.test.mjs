// A stored capture shortcut that cannot be registered (a key that does not exist, or a
// combination another client holds) does not keep the application from starting to a main window
// with its presets and tasks; the registration's failure reaches the activity log.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { App, DATA_DIR, TOOL, log, main, sql, waitFor } from "./lib/harness.mjs";
import { settings } from "./lib/flows.mjs";

function storeShortcut(shortcut) {
  const stored = {
    defaultDirection: "down",
    maxFrames: 0,
    scrollUnits: 0,
    captureShortcut: shortcut,
    onboardingCompleted: false,
    lastRegion: null,
  };
  sql(
    `INSERT OR REPLACE INTO settings (key, value) VALUES ('app', '${JSON.stringify(stored).replaceAll("'", "''")}')`,
  );
}

// Another X client holding Ctrl+Alt+KEY.
async function grabKey(ctx, key) {
  const proc = spawn(TOOL, ["grab-key", key], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  ctx.cleanups.push(() => proc.kill());
  await new Promise((resolve, reject) => {
    proc.stdout.on("data", (d) => d.toString().includes("grabbed") && resolve());
    proc.on("exit", (code) => reject(new Error(`grab-key exited (${code})`)));
  });
}

async function startsLoaded(ctx, failure) {
  const app = await App.launch(ctx);
  await app.waitText("微信聊天记录面板", { tag: "button", timeout: 15000 });
  await app.waitText("种子任务");
  // seen in the error strip, not only in the collapsed log
  await app.waitText(`框选快捷键注册失败：${failure}`, {
    tag: ".workspace-main > [role='alert']",
    contains: true,
  });
  await app.click("诊断与权限");
  await app.click("显示活动记录");
  const line = `框选快捷键注册失败：${failure}`;
  await waitFor("the failure in the activity log", async () =>
    (await app.bodyText()).includes(line),
  ).catch(async (e) => {
    await app.shot("stored-shortcut-failure");
    log(await app.bodyText());
    throw e;
  });
  const body = await app.bodyText();
  assert.doesNotMatch(body, /初始化失败/);
  await app.quit();
}

await main("stored_shortcut", async (ctx) => {
  const first = await App.launch(ctx);
  await first.waitText("微信聊天记录面板", { tag: "button", timeout: 15000 });
  await first.quit();

  const txt = path.join(DATA_DIR, "exports", "seeded.txt");
  fs.mkdirSync(path.dirname(txt), { recursive: true });
  fs.writeFileSync(txt, "第一行结果\n");
  const now = Date.now();
  sql(
    `INSERT INTO tasks (created_at, completed_at, status, app_label, region_x, region_y, region_w,
       region_h, direction, frame_count, line_count, elapsed_ms, output_path)
     VALUES (${now}, ${now}, 'completed', '种子任务', 10, 20, 300, 200, 'down', 1, 1, 900,
       '${txt.replaceAll("'", "''")}')`,
  );

  log("a key that does not exist");
  storeShortcut("Ctrl+Shift+F99999999999");
  await startsLoaded(ctx, 'invalid shortcut "Ctrl+Shift+F99999999999": unknown key');

  log("a combination another client holds");
  await grabKey(ctx, "j");
  storeShortcut("Ctrl+Alt+J");
  await startsLoaded(ctx, "shortcut Ctrl+Alt+J is already taken by another application");
  await waitFor("the store untouched", () => settings().captureShortcut === "Ctrl+Alt+J");
});
