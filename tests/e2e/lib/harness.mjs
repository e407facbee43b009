// The end-to-end harness: the real application started by WebKitWebDriver on the test display
// (scripts/with-xvfb.sh --wm), its private data directory, the store read with sqlite3, synthetic
// X input with xdotool, and screenshots kept as test artifacts.
import { execFile, execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";

import { Driver, sleep } from "./webdriver.mjs";

const run = promisify(execFile);

export const SKIP = 77;
export const APP = process.env.BM_APP ?? "";
export const TOOL = process.env.BM_E2E_TOOL ?? "";
export const ARTIFACTS = process.env.BM_E2E_ARTIFACTS ?? path.resolve("e2e-artifacts");
export const DATA_DIR = path.join(process.env.XDG_DATA_HOME ?? "", "app.brindlemoss.desktop");
export const DB = path.join(DATA_DIR, "brindlemoss.db");

export { sleep };

// Runs the test body; a thrown error fails the test, `skip(why)` skips it.
export async function main(name, body) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const started = Date.now();
  const ctx = { name, cleanups: [] };
  let code = 0;
  try {
    await body(ctx);
    console.log(`${name}: passed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  } catch (e) {
    if (e instanceof Skip) {
      console.log(`${name}: skipped: ${e.message}`);
      code = SKIP;
    } else {
      console.error(`${name}: FAILED: ${e.stack ?? e}`);
      code = 1;
    }
  }
  for (const fn of ctx.cleanups.reverse()) {
    try {
      await fn();
    } catch (e) {
      console.error(`cleanup: ${e}`);
    }
  }
  process.exit(code);
}

class Skip extends Error {}
export function skip(why) {
  throw new Skip(why);
}

export function log(...args) {
  const t = new Date().toISOString().slice(11, 23);
  console.log(t, ...args);
}

// Waits as long as the machine needs: a busy machine may take many times the usual while, so
// every wait has a generous bound of at least PATIENCE ms, and nothing is timed as a check.
// `strict` keeps a shorter bound (a wait whose end is itself handled, as in a clean-up).
export const PATIENCE = 60000;

export async function waitFor(
  what,
  fn,
  { timeout = PATIENCE, interval = 100, strict = false } = {},
) {
  const deadline = Date.now() + (strict ? timeout : Math.max(timeout, PATIENCE));
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    }
    await sleep(interval);
  }
}

// XPath string literal for any text (quotes included).
export function xpathLiteral(s) {
  if (!s.includes("'")) return `'${s}'`;
  if (!s.includes('"')) return `"${s}"`;
  return `concat('${s.split("'").join(`', "'", '`)}')`;
}

function childPids(pid) {
  const out = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {
      // gone
    }
  }
  return out;
}

export function requireApp() {
  if (!APP || !fs.existsSync(APP)) skip(`the application is not built (${APP || "BM_APP unset"})`);
  if (!process.env.DISPLAY) skip("no display: run under scripts/with-xvfb.sh --wm");
}

// One running application with its WebDriver session on the main window.
export class App {
  static async launch(ctx, { timeout = PATIENCE } = {}) {
    requireApp();
    const driver = await Driver.start();
    const app = new App(driver);
    ctx.cleanups.push(() => app.quit());
    const t0 = Date.now();
    app.session = await Promise.race([
      driver.newSession(APP),
      sleep(timeout).then(() => {
        throw new Error("the application did not start a WebDriver session");
      }),
    ]);
    app.launchMs = Date.now() - t0;
    app.pid = await waitFor("the application process", () => {
      const kids = childPids(driver.proc.pid).filter((p) => {
        try {
          return fs.readlinkSync(`/proc/${p}/exe`) === fs.realpathSync(APP);
        } catch {
          return false;
        }
      });
      return kids[0];
    });
    app.mainHandle = await app.session.windowHandle();
    return app;
  }

  constructor(driver) {
    this.driver = driver;
    this.session = null;
    this.pid = 0;
  }

  get s() {
    return this.session;
  }

  alive() {
    try {
      const stat = fs.readFileSync(`/proc/${this.pid}/stat`, "utf8");
      return !/\) Z /.test(stat);
    } catch {
      return false;
    }
  }

  async quit() {
    if (this.session) await Promise.race([this.session.close(), sleep(3000)]);
    this.session = null;
    if (this.pid && this.alive()) {
      try {
        process.kill(this.pid, "SIGTERM");
      } catch {
        // gone
      }
      await waitFor("the application to exit", () => !this.alive(), {
        timeout: 5000,
        strict: true,
      }).catch(() => process.kill(this.pid, "SIGKILL"));
    }
    await this.driver.stop();
  }

  kill() {
    process.kill(this.pid, "SIGKILL");
  }

  // The window whose page URL matches, made current; returns its handle.
  async switchToWindow(what, test, { timeout } = {}) {
    return waitFor(
      what,
      async () => {
        for (const h of await this.s.windowHandles()) {
          await this.s.switchTo(h);
          const url = await this.s.url();
          if (test(url)) return h;
        }
        return null;
      },
      { timeout, interval: 200 },
    );
  }

  // The selection overlay, made current once its window is on the screen: its page loads while
  // the window is hidden, and a transparent window may take a moment to show.
  async switchToOverlay() {
    const h = await this.switchToWindow("the overlay", (u) => u.includes("view=overlay"));
    await this.waitText("拖拽框选 · Enter 确认 · 切换应用可继续准备 · Esc 取消");
    await waitFor("the overlay on the screen", () =>
      this.s.execute("return document.visibilityState === 'visible';"),
    );
    return h;
  }

  async switchToMain() {
    await this.s.switchTo(this.mainHandle);
  }

  // Presses a key that makes the current window go away, and switches to the main window. The
  // window may be gone before the driver delivers the key-up there; the driver then still holds
  // the key and ignores its next press, so the key is released again in the main window.
  async pressKeyAndLeave(key) {
    try {
      await this.s.pressKey(key);
    } catch (e) {
      if (e.code !== "no such window") throw e;
    }
    await this.switchToMain();
    await this.s.releaseActions();
  }

  // The innermost element whose text (blanks collapsed) is `text`, or contains it when
  // `contains`; `tag` is a CSS selector that the element must match.
  async byText(text, { tag = "*", contains = false } = {}) {
    const found = await this.s.execute(
      `const [text, sel, contains] = arguments;
       const norm = (s) => s.replace(/\\s+/g, " ").trim();
       let hit = null;
       for (const el of document.querySelectorAll(sel)) {
         const t = norm(el.textContent || "");
         if (contains ? t.includes(text) : t === text) hit = el;
       }
       return hit;`,
      [text, tag, contains],
    );
    return found ? this.s.element(found) : null;
  }

  async waitText(text, opts = {}) {
    return waitFor(`"${text}"`, () => this.byText(text, opts), { timeout: opts.timeout });
  }

  // Waits until the page's visible text holds `text`.
  async waitBody(text, { timeout } = {}) {
    return waitFor(`"${text}" on the page`, async () => (await this.bodyText()).includes(text), {
      timeout,
    });
  }

  async button(text, { timeout } = {}) {
    return waitFor(
      `the button "${text}"`,
      async () => {
        return this.byText(text, { tag: "button", contains: true });
      },
      { timeout },
    );
  }

  // Clicks the button once it is enabled and at rest: a click while it still slides in (a
  // drawer's entrance) lands where it was, on whatever is there by then.
  async click(text, opts) {
    const b = await this.button(text, opts);
    await waitFor(`"${text}" enabled`, () => b.enabled(), { timeout: opts?.timeout });
    await waitFor(`"${text}" at rest`, () =>
      this.s.execute(
        `const el = arguments[0];
         return document.getAnimations().every(
           (a) => a.playState !== "running" || !(a.effect && a.effect.target && a.effect.target.contains(el)));`,
        [b.ref],
      ),
    );
    await b.click();
    return b;
  }

  async bodyText() {
    return this.s.execute("return document.body.innerText;");
  }

  // A screenshot of the current window, taken from the screen (the driver's own screenshots
  // wait for a repaint that a window in the background may never do).
  async shot(name) {
    const r = await this.s.windowRect();
    const x = Math.max(0, Math.round(r.x));
    const y = Math.max(0, Math.round(r.y));
    return screenShot(name, x, y, Math.round(r.width), Math.round(r.height));
  }
}

// The store, read with the sqlite3 command-line shell (the application keeps writing it).
export function sql(query, db = DB) {
  const out = execFileSync("sqlite3", ["-json", "-cmd", ".timeout 5000", db, query], {
    encoding: "utf8",
  });
  return out.trim() ? JSON.parse(out) : [];
}

export async function xdotool(...args) {
  const { stdout } = await run("xdotool", args.map(String));
  return stdout;
}

export async function tool(...args) {
  const { stdout } = await run(TOOL, args.map(String));
  return stdout;
}

export async function screenShot(name, x, y, w, h) {
  const file = path.join(ARTIFACTS, `${name}.png`);
  await tool("screenshot", x, y, w, h, file);
  return file;
}

// The long-text window, started from the e2e tool; resolves with its text area's rectangle.
// A target window of e2e_tool ("text-window" or "web-window"); resolves with its screen
// rectangle, its lines and the list of scroll positions it reports.
async function openToolWindow(ctx, args, what) {
  const proc = spawn(TOOL, args.map(String), { stdio: ["ignore", "pipe", "inherit"] });
  ctx.cleanups.push(() => proc.kill("SIGTERM"));
  const scrolls = [];
  let buf = "";
  const ready = new Promise((resolve, reject) => {
    proc.on("exit", (code) => reject(new Error(`${what} exited (${code})`)));
    proc.stdout.on("data", (d) => {
      buf += d.toString("utf8");
      let i;
      while ((i = buf.indexOf("\n")) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        if (line.startsWith("ready ")) resolve(JSON.parse(line.slice(6)));
        else if (line.startsWith("scroll ")) scrolls.push(Number(line.slice(7)));
      }
    });
  });
  const info = await Promise.race([
    ready,
    sleep(PATIENCE).then(() => {
      throw new Error(`the ${what} did not show`);
    }),
  ]);
  return { ...info, scrolls, proc };
}

export function openTextWindow(ctx, x, y, w, h) {
  return openToolWindow(ctx, ["text-window", x, y, w, h], "text window");
}

// A web target: a WebKitGTK window showing an HTML file, by default the chat target
// tests/e2e/targets/chat.html.
export function openChatWindow(ctx, x, y, w, h, file = null) {
  const page = file ?? path.join(process.env.BM_E2E_SOURCE ?? ".", "tests/e2e/targets/chat.html");
  return openToolWindow(ctx, ["web-window", x, y, w, h, page], "chat window");
}

export function readText(file) {
  return fs.readFileSync(file, "utf8");
}
