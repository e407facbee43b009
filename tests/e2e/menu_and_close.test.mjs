// The status-bar menu's "select-region" starts a region selection (the menu is activated over
// its D-Bus menu interface, as a status-bar host would); closing the main window during a
// capture ends the capture "cancelled".
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";

import { App, log, main, waitFor, xdotool } from "./lib/harness.mjs";
import { Keys } from "./lib/webdriver.mjs";
import {
  setDirection,
  setScrollUnits,
  settings,
  startCapture,
  task,
  waitTaskEnd,
} from "./lib/flows.mjs";

const run = promisify(execFile);

async function gdbus(...args) {
  const { stdout } = await run("gdbus", ["call", "--session", ...args]);
  return stdout.trim();
}

// The bus name that belongs to the process.
async function busNameOf(pid) {
  const names = (
    await gdbus(
      "--dest",
      "org.freedesktop.DBus",
      "--object-path",
      "/org/freedesktop/DBus",
      "--method",
      "org.freedesktop.DBus.ListNames",
    )
  ).match(/':[0-9.]+'/g);
  for (const quoted of names ?? []) {
    const name = quoted.slice(1, -1);
    try {
      const out = await gdbus(
        "--dest",
        "org.freedesktop.DBus",
        "--object-path",
        "/org/freedesktop/DBus",
        "--method",
        "org.freedesktop.DBus.GetConnectionUnixProcessID",
        name,
      );
      if (Number(out.match(/uint32 (\d+)/)?.[1]) === pid) return name;
    } catch {
      // gone
    }
  }
  return null;
}

async function menuPath(name) {
  const { stdout } = await run("gdbus", [
    "introspect",
    "--session",
    "--dest",
    name,
    "--object-path",
    "/",
    "--recurse",
    "--only-properties",
  ]);
  const paths = [...stdout.matchAll(/^\s*node (\S+)/gm)].map((m) => m[1]);
  return paths.find((p) => /Menu$/.test(p)) ?? null;
}

// Clicks the menu item with the label, as a status-bar host does.
async function clickMenuItem(pid, label) {
  const name = await waitFor("the application on the bus", () => busNameOf(pid));
  const path = await waitFor("the status-bar menu", () => menuPath(name));
  const layout = await gdbus(
    "--dest",
    name,
    "--object-path",
    path,
    "--method",
    "com.canonical.dbusmenu.GetLayout",
    "0",
    "int32 -1",
    "[]",
  );
  const ids = [...layout.matchAll(/\((\d+), \{([^}]*)\}/g)];
  const item = ids.find((m) => m[2].includes(`'label': <'${label}'>`));
  assert.ok(item, `menu item "${label}" in ${layout}`);
  await gdbus(
    "--dest",
    name,
    "--object-path",
    path,
    "--method",
    "com.canonical.dbusmenu.Event",
    item[1],
    "clicked",
    "<0>",
    "0",
  );
}

await main("menu_and_close", async (ctx) => {
  const app = await App.launch(ctx);
  await app.waitText("开始一次新采集");

  await clickMenuItem(app.pid, "选择采集区域");
  await app.switchToWindow("the selection toolbar", (u) => u.includes("view=region-toolbar"));
  await app.waitText("开始框选");
  // Escape, as soon as the toolbar shows, cancels the selection.
  await app.pressKeyAndLeave(Keys.ESCAPE);
  await waitFor("the toolbar closed", async () => (await app.s.windowHandles()).length === 1);

  // A capture, then the main window closed through the window manager.
  await setDirection(app, "down");
  // Seven wheel notches a frame (five lines each), without a calibration.
  await setScrollUnits(app, 35);
  await app.click("打开示例窗口");
  await waitFor("the demo region", () => settings()?.lastRegion?.width === 520);
  await app.switchToMain();
  const id = await startCapture(app, "BrindleMoss 示例窗口");
  await waitFor("a processed frame", () => task(id).frame_count > 0);
  const main = (await xdotool("search", "--onlyvisible", "--name", "^BrindleMoss$"))
    .trim()
    .split("\n")[0];
  await xdotool("windowactivate", "--sync", main);
  assert.equal(task(id).status, "running");
  // Openbox's own close binding, as a user closes the window.
  await xdotool("key", "alt+F4");
  await waitFor("the main window gone", async () => {
    const { stdout } = await run("xdotool", ["search", "--name", "^BrindleMoss$"]).catch(() => ({
      stdout: "",
    }));
    return !stdout.trim().split("\n").includes(main);
  });
  const t = await waitTaskEnd(id);
  log(`task ${id}: ${t.status}, ${t.frame_count} frames`);
  assert.equal(t.status, "cancelled");
});
