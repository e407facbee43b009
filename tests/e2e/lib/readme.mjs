// The README's screenshots, taken during a real capture of the demo window: the overlay over the
// demo window, the result view of the capture and the main window with its task list. Each is
// written to the artifacts as readme-<name>.png and, with BM_E2E_UPDATE_DOCS=1, to docs/<name>.png
// of the source tree.
import fs from "node:fs";
import path from "node:path";

import { log, screenShot, sleep, waitFor, xdotool } from "./harness.mjs";
import { Keys } from "./webdriver.mjs";

const DOCS = path.join(process.env.BM_E2E_SOURCE ?? "", "docs");

function publish(file, name) {
  if (process.env.BM_E2E_UPDATE_DOCS !== "1") return;
  fs.copyFileSync(file, path.join(DOCS, `${name}.png`));
  log(`docs/${name}.png updated`);
}

// The main window, raised above the demo window, as the README shows it.
export async function readmeMainShot(app, name) {
  await xdotool("search", "--onlyvisible", "--name", "^BrindleMoss$", "windowactivate", "--sync");
  await sleep(300);
  publish(await app.shot(`readme-${name}`), name);
}

// From the main window: "选择区域", "开始框选", a rectangle dragged over the region, shown on the
// overlay; then Escape cancels the selection, so the region applied before stays. Xvfb has no
// compositor: the overlay shows the screen as it was when the overlay came up.
export async function readmeOverlay(app, region) {
  await app.click("选择区域");
  await app.switchToWindow("the selection toolbar", (u) => u.includes("view=region-toolbar"));
  await app.click("开始框选");
  const overlay = await app.switchToOverlay();
  const { x, y, width, height } = region;
  await xdotool("mousemove", x, y);
  await xdotool("mousedown", 1);
  await sleep(40);
  await xdotool("mousemove", x + width, y + height);
  await sleep(40);
  await xdotool("mouseup", 1);
  await app.s.switchTo(overlay);
  await app.waitText(`${width} × ${height} 像素`);
  await sleep(300);
  // the rectangle with the dimmed screen around it
  const margin = 60;
  const left = Math.max(0, x - margin);
  const top = Math.max(0, y - margin);
  const file = await screenShot(
    "readme-overlay",
    left,
    top,
    width + margin + (x - left),
    height + 2 * margin + (y - top),
  );
  publish(file, "overlay");
  await app.pressKeyAndLeave(Keys.ESCAPE);
  await waitFor("the selection to close", async () => {
    for (const h of await app.s.windowHandles()) {
      await app.s.switchTo(h);
      if (/view=(overlay|region-toolbar)/.test(await app.s.url())) return false;
    }
    return true;
  });
  await app.switchToMain();
}
