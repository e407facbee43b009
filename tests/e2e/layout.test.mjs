// The main window's layout with 50 tasks, a 90-character template name, a long task title and
// open drawers, at the default size (1160 × 760), the minimum (920 × 620) and full HD
// (1920 × 1080): every view is measured (rows whole and apart, drawer items at their height,
// equal option columns, values cut with an ellipsis, header tools on one line, the drawer's
// header clear of the title bar, nothing scrolling sideways, every control reachable and on top
// where it is, the template list inside the window) and kept as a screenshot, the drawers and the
// task list also at their ends.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { App, DATA_DIR, log, main, sql, waitFor } from "./lib/harness.mjs";
import { Keys } from "./lib/webdriver.mjs";

const LONG_TEMPLATE = "超长模板名称".repeat(5) + "LongTemplateName".repeat(3) + "x".repeat(12);
const LONG_TITLE = "一个很长的任务标题".repeat(6) + " with a long English tail to wrap";
const TASKS = 50;
const ERROR = "采集失败：屏幕采集被系统拒绝，部分 TXT 输出已保留。".repeat(2);

// Problems found in the page by `probe` (a function body run there); none expected.
async function check(app, what, probe) {
  const { problems, facts } = await app.s.execute(
    `const problems = [];
     const facts = {};
     const box = (el) => el.getBoundingClientRect();
     const need = (ok, text) => { if (!ok) problems.push(text); };
     const all = (sel, root = document) => [...root.querySelectorAll(sel)];
     ${probe}
     return { problems, facts };`,
  );
  log(`${what}: ${JSON.stringify(facts)}`);
  assert.deepEqual(problems, [], `${what}: ${problems.join("; ")}`);
  return facts;
}

// Nothing scrolls sideways, and every control inside `root`, scrolled into view, is the
// element on top at its centre.
const OPEN = `
  need(document.scrollingElement.scrollWidth <= innerWidth, "the page scrolls sideways");
  for (const el of all("*")) {
    if (!["auto", "scroll"].includes(getComputedStyle(el).overflowX)) continue;
    need(el.scrollWidth <= el.clientWidth + 1, (el.className || el.tagName) + " scrolls sideways (" +
         el.scrollWidth + " > " + el.clientWidth + ")");
  }
  const reachable = (root) => {
    let n = 0;
    for (const el of all("button, input, [role='combobox'], a[href]", root)) {
      if (!el.getClientRects().length) continue;
      el.scrollIntoView({ block: "nearest", inline: "nearest" });
      const r = box(el);
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const name = (el.textContent || el.getAttribute("aria-label") || el.tagName).trim();
      need(hit && (hit === el || el.contains(hit)), name.slice(0, 16) + " is under " +
           (hit ? String(hit.className || hit.tagName).slice(0, 30) : "nothing") + " at " +
           Math.round(r.left) + "," + Math.round(r.top) + " (" + innerWidth + "×" + innerHeight + ")");
      ++n;
    }
    return n;
  };
`;

// Rows of the task list: whole, apart, the list scrolls when they do not fit.
const HISTORY = `
  const list = document.querySelector(".history-list");
  const rows = all(".history-item", list);
  facts.rows = rows.length;
  facts.rowHeights = [...new Set(rows.map((r) => Math.round(box(r).height)))];
  rows.forEach((row, i) => {
    const r = box(row);
    const details = box(row.querySelector(".history-item-details"));
    need(details.bottom <= r.bottom - 11, "row " + i + ": details run out of the row (" +
         details.bottom + " > " + r.bottom + ")");
    for (const part of all(".history-item-details > span", row)) {
      need(part.getClientRects().length === 1, "row " + i + ": " + part.textContent +
           " is split over two lines");
    }
    if (i > 0) need(box(rows[i - 1]).bottom <= r.top + 0.5, "rows " + (i - 1) + " and " + i +
                    " overlap");
  });
  const total = rows.reduce((h, r) => h + box(r).height, 0);
  if (total > list.clientHeight) need(list.scrollHeight > list.clientHeight, "the list does not scroll");
`;

// A select's value fits its trigger and ends in an ellipsis when cut.
const SELECT_FITS = `
  const selectFits = (trigger, within, name) => {
    const t = box(trigger);
    const w = box(within);
    need(t.left >= w.left - 0.5 && t.right <= w.right + 0.5, name + ": the select (" + t.left +
         "–" + t.right + ") leaves " + w.left + "–" + w.right);
    const value = trigger.querySelector(".ui-select-trigger-value");
    if (value.scrollWidth > value.clientWidth) {
      need(getComputedStyle(value).textOverflow === "ellipsis", name + ": cut without an ellipsis");
    }
    return value.scrollWidth > value.clientWidth;
  };
`;

// Every item of an open drawer at its own height; no sideways scrolling; header clear of the
// 40 px title bar.
const DRAWER = `
  const drawer = document.querySelector(".tool-drawer");
  need(drawer.scrollWidth <= drawer.clientWidth, "the drawer scrolls sideways (" +
       drawer.scrollWidth + " > " + drawer.clientWidth + ")");
  for (const el of [...drawer.children]) {
    const h = box(el).height;
    const log = el.classList.contains("activity-log");
    const content = log ? Math.min(220, el.scrollHeight) : el.scrollHeight;
    need(h >= content - 1, (el.textContent || el.className).slice(0, 24) + ": " + h +
         " tall for " + content);
  }
  for (const b of all(".ui-button", drawer)) {
    const h = box(b).height;
    need(h >= 36 - 0.5, "the button " + b.textContent.trim().slice(0, 12) + " is " + h + " tall");
  }
  const header = box(drawer.querySelector(".ui-dialog-header"));
  facts.header = Math.round(header.top);
  need(header.top >= 40, "the drawer's header under the title bar (" + header.top + ")");
  facts.drawerScrolls = drawer.scrollHeight > drawer.clientHeight;
`;

async function resizeMain(app, width, height) {
  await app.s.cmd("POST", "/window/rect", { x: 0, y: 0, width, height });
  await waitFor(`the page at ${width} × ${height}`, () =>
    app.s.execute("return innerWidth === arguments[0] && innerHeight === arguments[1];", [
      width,
      height,
    ]),
  );
}

// The open drawer, once it has slid in.
async function drawerIn(app) {
  await waitFor("the drawer in place", () =>
    app.s.execute(
      `const d = document.querySelector(".tool-drawer");
       return !!d && d.getAnimations({ subtree: true }).every((a) => a.playState !== "running") &&
         Math.abs(d.getBoundingClientRect().right - innerWidth) < 1;`,
    ),
  );
}

async function scrollDrawerToEnd(app) {
  await app.s.execute(
    "const d = document.querySelector('.tool-drawer'); d.scrollTop = d.scrollHeight;",
  );
}

async function closeDrawer(app) {
  await app.s.pressKey(Keys.ESCAPE);
  await waitFor("the drawer to close", () =>
    app.s.execute("return !document.querySelector('.tool-drawer');"),
  );
}

function seedTasks() {
  const txt = path.join(DATA_DIR, "exports", "layout.txt");
  fs.mkdirSync(path.dirname(txt), { recursive: true });
  fs.writeFileSync(txt, "第一行结果\nSecond line of the result\n");
  const now = Date.now();
  const rows = [];
  for (let i = 0; i < TASKS; ++i) {
    const label = i === TASKS - 1 ? LONG_TITLE : `聊天记录 ${i + 1}`;
    const failed = i === TASKS - 1;
    rows.push(
      `(${now + i}, ${now + i}, '${failed ? "failed" : "completed"}', '${label}', 10, 20, 300, 200,
        'down', 3, ${100 + i}, 900, '${txt.replaceAll("'", "''")}',
        ${failed ? `'${ERROR}'` : "NULL"})`,
    );
  }
  sql(
    `INSERT INTO tasks (created_at, completed_at, status, app_label, region_x, region_y, region_w,
       region_h, direction, frame_count, line_count, elapsed_ms, output_path, error_message)
     VALUES ${rows.join(",")}`,
  );
}

// The template name field of the open settings drawer.
async function nameField(app) {
  return app.s.element(
    await app.s.execute(
      `return [...document.querySelectorAll("label")]
         .find((l) => l.textContent.includes("模板名称")).querySelector("input");`,
    ),
  );
}

await main("layout", async (ctx) => {
  const app = await App.launch(ctx);
  await app.waitText("微信聊天记录面板", { tag: "button", timeout: 15000 });
  seedTasks();
  await app.s.cmd("POST", "/refresh", {});
  await app.waitText(LONG_TITLE);

  log("a template without a name, then one with a long name");
  await app.click("设置");
  await app.click("高级设置");
  const name = await nameField(app);
  // cleared as a user does: the field's own clear sends no input event
  await name.cmd("POST", "/clear", {});
  await name.sendKeys("x\uE003");
  await app.click("保存为模板");
  await app.waitText("保存模板失败：模板名称不能为空", {
    tag: ".tool-drawer [role='alert']",
  });
  await check(
    app,
    "the refused save",
    `const drawer = box(document.querySelector(".tool-drawer"));
     const alert = box(document.querySelector(".tool-drawer [role='alert']"));
     need(alert.top >= drawer.top && alert.bottom <= drawer.bottom, "the error is out of sight (" +
          alert.top + "–" + alert.bottom + " in " + drawer.top + "–" + drawer.bottom + ")");`,
  );
  await app.shot("layout-empty-template-name");
  await name.sendKeys(LONG_TEMPLATE);
  await app.click("保存为模板");
  await waitFor("the long template chosen", () =>
    app.byText(LONG_TEMPLATE, { tag: ".tool-drawer button" }),
  );
  assert.equal(await app.byText("保存模板失败", { contains: true }), null);
  await closeDrawer(app);

  let diagnosed = false;
  for (const [width, height] of [
    [1160, 760],
    [920, 620],
    [1920, 1080],
  ]) {
    const size = `${width}x${height}`;
    log(`at ${size}`);
    await resizeMain(app, width, height);
    const onCapture = await app.byText("新建采集", {
      tag: "button",
      contains: true,
    });
    await onCapture.click();
    await app.waitText("开始一次新采集");

    await check(
      app,
      `${size} capture page`,
      `${HISTORY}${SELECT_FITS}${OPEN}
       facts.controls = reachable(document.querySelector(".product-shell") || document.body);
       const cols = all(".capture-options > .ui-label").map((l) => box(l).width);
       facts.columns = cols.map(Math.round);
       need(Math.abs(cols[0] - cols[1]) <= 1, "option columns " + cols.join(" and "));
       const triggers = all(".capture-options .ui-select-trigger");
       facts.cut = selectFits(triggers[0], triggers[0].closest(".ui-label"), "内容模板");
       need(facts.cut, "the long template name is not cut");
       selectFits(triggers[1], triggers[1].closest(".ui-label"), "滚动方向");
       need(document.scrollingElement.scrollHeight === innerHeight, "the page scrolls");`,
    );
    await app.shot(`layout-${size}-capture`);
    await app.s.execute(
      "const l = document.querySelector('.history-list'); l.scrollTop = l.scrollHeight;",
    );

    // The template list with the long name (the task list at its end beside it): inside the
    // window, its items whole and apart.
    await (await app.s.find(".capture-options .ui-select-trigger")).click();
    await waitFor("the template list", () =>
      app.s.execute("return !!document.querySelector('[role=listbox]');"),
    );
    await check(
      app,
      `${size} template list`,
      `const list = box(document.querySelector(".ui-select-content"));
       need(list.left >= 0 && list.right <= innerWidth && list.top >= 0 &&
            list.bottom <= innerHeight, "the list leaves the window");
       const items = all(".ui-select-item");
       facts.items = items.map((i) => Math.round(box(i).height));
       items.forEach((item, i) => {
         need(box(item).width <= list.width, "item " + i + " is wider than the list");
         need(item.scrollWidth <= item.clientWidth + 1, "item " + i + " is cut sideways");
         if (i > 0) need(box(items[i - 1]).bottom <= box(item).top + 0.5, "items overlap");
       });`,
    );
    await app.shot(`layout-${size}-template-list`);
    await app.s.pressKey(Keys.ESCAPE);
    await waitFor("the template list to close", () =>
      app.s.execute("return !document.querySelector('[role=listbox]');"),
    );

    await app.click("设置");
    await app.waitText("最大帧数");
    await drawerIn(app);
    await check(
      app,
      `${size} settings drawer`,
      `${DRAWER}${SELECT_FITS}${OPEN}
       facts.controls = reachable(drawer);
       facts.inputsCut = 0;
       for (const input of all("input", drawer)) {
         if (input.scrollWidth > input.clientWidth) ++facts.inputsCut;
         if (input.scrollWidth > input.clientWidth)
           need(getComputedStyle(input).textOverflow === "ellipsis", input.value.slice(0, 12) +
                ": cut without an ellipsis");
       }
       const triggers = all(".ui-select-trigger", drawer);
       facts.cut = selectFits(triggers[0], drawer.querySelector(".control-stack"), "模板");
       need(facts.cut, "the long template name is not cut");
       selectFits(triggers[1], drawer.querySelector(".control-stack"), "方向");
       const cols = all(".advanced-grid > .ui-label:not(.span-all)", drawer).map((l) => box(l).width);
       need(Math.max(...cols) - Math.min(...cols) <= 1, "advanced columns " + cols.join(", "));`,
    );
    await app.shot(`layout-${size}-settings`);
    await scrollDrawerToEnd(app);
    await app.shot(`layout-${size}-settings-end`);
    await closeDrawer(app);

    await app.click("诊断与权限");
    if (!diagnosed) {
      await app.click("刷新诊断");
      await app.waitText("个显示器", { contains: true });
      await app.click("显示活动记录");
      diagnosed = true;
    }
    await app.waitText("隐藏活动记录", { tag: "button", contains: true });
    await drawerIn(app);
    await check(
      app,
      `${size} diagnostics drawer`,
      `${DRAWER}${OPEN}
       facts.controls = reachable(drawer);
       const log = drawer.querySelector(".activity-log");
       facts.log = [Math.round(box(log).height), log.scrollHeight];`,
    );
    await app.shot(`layout-${size}-diagnostics`);
    await scrollDrawerToEnd(app);
    await app.shot(`layout-${size}-diagnostics-end`);
    await closeDrawer(app);

    await (await app.byText(LONG_TITLE, { tag: "strong" })).click();
    await app.waitText("Second line of the result", { contains: true });
    await check(
      app,
      `${size} result view`,
      `const header = document.querySelector(".result-header");
       const tools = all(".result-tools > .ui-button", header).map(box);
       facts.tools = tools.map((t) => [Math.round(t.left), Math.round(t.top)]);
       need(tools.length === 2 && Math.abs(tools[0].top - tools[1].top) < 1 &&
            tools[0].right <= tools[1].left, "the header tools are not on one line");
       need(tools[1].right <= box(header).right + 0.5, "the tools leave the header");
       need(box(header.querySelector("h1")).right <= tools[0].left, "the title runs under the tools");
       const error = box(document.querySelector(".result-workspace > .result-error"));
       const doc = box(document.querySelector(".result-document"));
       facts.errorGap = Math.round(doc.top - error.bottom);
       need(doc.top - error.bottom >= 12, "the error line sits against the document");
       need(doc.height >= 60, "the document is " + doc.height + " tall");`,
    );
    await app.shot(`layout-${size}-result`);
  }
});
