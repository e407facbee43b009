// The harness itself: the test display with its window manager, the long-text target window,
// synthetic wheel input over it, and screen captures written as artifacts.
import assert from "node:assert/strict";
import fs from "node:fs";

import { main, openTextWindow, screenShot, waitFor, xdotool } from "./lib/harness.mjs";

await main("harness", async (ctx) => {
  const win = await openTextWindow(ctx, 120, 90, 640, 420);
  assert.ok(win.width > 500 && win.height > 300, `text area ${win.width}x${win.height}`);
  // The window manager places the frame at (120, 90); the text area lies inside it.
  assert.ok(win.x >= 120 && win.y >= 90, `text area at ${win.x},${win.y}`);
  assert.ok(win.lines.length >= 20);

  await xdotool("mousemove", win.x + win.width / 2, win.y + win.height / 2);
  await xdotool("click", "--repeat", 3, "--delay", 30, 5);
  await waitFor("the page to scroll", () => win.scrolls.length > 0 && win.scrolls.at(-1) > 0);
  const down = win.scrolls.at(-1);
  await xdotool("click", "--repeat", 3, "--delay", 30, 4);
  await waitFor("the page to scroll back", () => win.scrolls.at(-1) < down);

  const file = await screenShot("harness-text-window", win.x, win.y, win.width, win.height);
  const png = fs.readFileSync(file);
  assert.equal(png.subarray(1, 4).toString("latin1"), "PNG");
});
