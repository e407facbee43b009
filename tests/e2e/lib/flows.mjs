// User flows on the main window shared by the capture tests, and the checks of a finished
// task's three files.
import assert from "node:assert/strict";
import fs from "node:fs";

import { log, sql, waitFor, xdotool } from "./harness.mjs";

export const DIRECTION_LABEL = { up: "向上 · 采集历史内容", down: "向下 · 采集后续内容" };

export function settings() {
  const row = sql("SELECT value FROM settings WHERE key = 'app'")[0];
  return row ? JSON.parse(row.value) : null;
}

export function task(id) {
  return sql(`SELECT * FROM tasks WHERE id = ${Number(id)}`)[0];
}

export function lastTask() {
  return sql("SELECT * FROM tasks ORDER BY id DESC LIMIT 1")[0];
}

// Chooses an option of one of the page's selects, found by the text its trigger shows.
export async function choose(app, current, option) {
  const trigger = await waitFor(`the select showing "${current}"`, () =>
    app.byText(current, { tag: "button" }),
  );
  await trigger.click();
  const item = await app.waitText(option, { tag: "[role='option']" });
  await item.click();
  await waitFor(`"${option}" chosen`, () => app.byText(option, { tag: "button" }));
}

export async function setDirection(app, direction) {
  const other = direction === "up" ? "down" : "up";
  if (await app.byText(DIRECTION_LABEL[direction], { tag: "button" })) return;
  await choose(app, DIRECTION_LABEL[other], DIRECTION_LABEL[direction]);
  await waitFor("the direction stored", () => settings()?.defaultDirection === direction);
}

export async function chooseTemplate(app, name) {
  if (await app.byText(name, { tag: "button" })) return;
  const presets = sql("SELECT name FROM presets").map((r) => r.name);
  for (const p of presets) {
    if (await app.byText(p, { tag: "button" })) return choose(app, p, name);
  }
  throw new Error("no template select");
}

// "开始采集", the countdown, and the user switching to the target window meanwhile.
// Resolves with the new task's id once its row exists.
export async function startCapture(app, targetWindowName) {
  const before = lastTask()?.id ?? 0;
  await app.click("开始采集");
  // Any second of the countdown: a busy machine may first look after its first second.
  await app.waitText("秒后开始", { contains: true });
  if (targetWindowName) {
    await xdotool("search", "--name", targetWindowName, "windowactivate", "--sync");
  }
  const id = await waitFor("the task row", () => {
    const t = lastTask();
    return t && t.id > before ? t.id : null;
  });
  log(`task ${id} started`);
  return id;
}

export async function waitTaskEnd(id, { timeout = 180000 } = {}) {
  return waitFor(
    `task ${id} to end`,
    () => {
      const t = task(id);
      return t && !["running", "paused"].includes(t.status) ? t : null;
    },
    { timeout, interval: 500 },
  );
}

// The TXT's non-blank lines, and the Markdown and JSON checked against them.
export function checkFiles(t) {
  const txt = fs.readFileSync(t.output_path, "utf8");
  const lines = txt.split("\n").filter((l) => l.trim() !== "");
  const md = fs.readFileSync(t.output_path.replace(/\.txt$/, ".md"), "utf8");
  const items = lines.map((l) => l.trim()).map((l) => (isTimestampLine(l) ? `## ${l}` : l));
  assert.equal(md, `${items.join("\n\n")}\n`, "the Markdown holds the TXT's lines");
  const json = JSON.parse(fs.readFileSync(t.output_path.replace(/\.txt$/, ".json"), "utf8"));
  return { txt, lines, md, json };
}

export function isTimestampLine(t) {
  if (!t.includes(":") || !/[0-9]/.test(t)) return false;
  if (["今天", "昨天", "前天", "上午", "下午", "晚上", "凌晨"].some((w) => t.includes(w)))
    return true;
  return t.includes("-") || t.includes("/");
}

// Sets "滚动单位" in the settings drawer's advanced fields, as a user would.
export async function setScrollUnits(app, units) {
  await app.click("设置");
  await app.waitText("采集设置");
  if (!(await app.byText("收起高级设置", { tag: "button", contains: true }))) {
    await app.click("高级设置");
  }
  const ref = await waitFor("the scroll-units field", () =>
    app.s.execute(
      `const label = [...document.querySelectorAll("label")].find((l) =>
         l.textContent.includes("滚动单位"));
       return label ? label.querySelector("input") : null;`,
    ),
  );
  const input = app.s.element(ref);
  await input.cmd("POST", "/clear", {});
  await input.sendKeys(String(units));
  await waitFor("the scroll units stored", () => settings()?.scrollUnits === units);
  await app.s.pressKey("\uE00C");
  await waitFor("the drawer closed", async () => !(await app.byText("采集设置")));
}
