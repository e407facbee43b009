// The application killed with SIGKILL during a capture: the next start marks the task "failed",
// sends the recovery notice, and the rows appended before the kill are still in the TXT.
import assert from "node:assert/strict";
import fs from "node:fs";

import { App, log, main, waitFor } from "./lib/harness.mjs";
import { Keys } from "./lib/webdriver.mjs";

const sqlLabel = (t) => t.app_label ?? "未命名采集";
import { setDirection, setScrollUnits, settings, startCapture, task } from "./lib/flows.mjs";

await main("kill_recovery", async (ctx) => {
  const first = await App.launch(ctx);
  await first.waitText("开始一次新采集");
  await setDirection(first, "down");
  // Seven wheel notches a frame (five lines each), without a calibration.
  await setScrollUnits(first, 35);
  await first.click("打开示例窗口");
  await waitFor("the demo region", () => settings()?.lastRegion?.width === 520);
  await first.switchToMain();
  const id = await startCapture(first, "BrindleMoss 示例窗口");
  await waitFor("rows appended", () => task(id).line_count > 0, {
    timeout: 60000,
  });

  first.kill();
  await waitFor("the process gone", () => !first.alive());
  const killed = task(id);
  assert.equal(killed.status, "running");
  const kept = fs.readFileSync(killed.output_path, "utf8");
  const rows = kept.split("\n").filter((l) => l.trim());
  log(`killed with ${rows.length} rows, ${killed.line_count} counted`);
  assert.ok(rows.length >= killed.line_count && rows.length > 0);
  await first.quit();

  const second = await App.launch(ctx);
  await second.waitText("开始一次新采集");
  const t = task(id);
  assert.equal(t.status, "failed");
  assert.equal(fs.readFileSync(t.output_path, "utf8"), kept, "the TXT is untouched");

  // The recovery notice, sent while the page was still loading, reaches its activity log.
  await second.click("诊断与权限");
  await second.click("显示活动记录");
  await second.waitText("已恢复 1 个中断任务；部分 TXT 输出已保留", {
    contains: true,
    timeout: 10000,
  });
  await second.shot("recovery-notice");
  await second.s.pressKey(Keys.ESCAPE);
  await waitFor(
    "the drawer to close",
    async () => !(await second.byText("权限、本机能力和活动记录。")),
  );

  // The failed task shows its kept rows in the result view.
  const item = await waitFor("the task in the list", () =>
    second.byText(sqlLabel(t), { tag: ".history-item", contains: true }),
  );
  await item.click();
  await second.waitBody(rows[0]);
  await second.shot("recovery-failed-task");
});
