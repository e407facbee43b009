// A small W3C WebDriver client over fetch, enough to drive the application's web views
// through WebKitWebDriver.
import { spawn } from "node:child_process";
import net from "node:net";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path}: ${status} ${value?.error ?? ""} ${value?.message ?? ""}`.trim());
    this.status = status;
    this.code = value?.error;
  }
}

// The driver process: one per test run.
export class Driver {
  // Tests run side by side: a port found free may be taken by another test's driver before
  // this one binds it, and then this driver ends; it starts again on another port.
  static async start() {
    const deadline = Date.now() + 60000;
    for (;;) {
      const port = await freePort();
      const proc = spawn("WebKitWebDriver", [`--port=${port}`], {
        stdio: ["ignore", "inherit", "inherit"],
      });
      let ended = false;
      proc.on("exit", () => (ended = true));
      const driver = new Driver(port, proc);
      while (!ended) {
        try {
          const res = await fetch(`${driver.base}/status`);
          // Ours only while it still runs: another test's driver may answer on a lost port.
          if (res.ok && !ended && proc.exitCode === null) return driver;
        } catch {
          // not listening yet
        }
        if (Date.now() > deadline) throw new Error("WebKitWebDriver did not start");
        await sleep(50);
      }
      if (Date.now() > deadline) throw new Error("WebKitWebDriver did not start");
    }
  }

  constructor(port, proc) {
    this.port = port;
    this.proc = proc;
    this.base = `http://127.0.0.1:${port}`;
    // No driver command should take this long; a hung one fails with its path.
    this.timeoutMs = 60000;
  }

  async request(method, path, body) {
    if (process.env.BM_E2E_TRACE) console.log(new Date().toISOString().slice(11, 23), method, path);
    const res = await fetch(this.base + path, {
      method,
      signal: AbortSignal.timeout(this.timeoutMs),
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json = {};
    try {
      json = text ? JSON.parse(text) : {};
    } catch {
      throw new Error(`${method} ${path}: ${res.status} ${text}`);
    }
    if (!res.ok) throw new WebDriverError(method, path, res.status, json.value);
    return json.value;
  }

  // Starts the browser binary (the application) and opens a session on it.
  async newSession(binary, args = []) {
    const value = await this.request("POST", "/session", {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary, args } },
      },
    });
    return new Session(this, value.sessionId, value.capabilities);
  }

  // The application process the driver started, found among the driver's children.
  async stop() {
    if (this.proc.exitCode === null) {
      this.proc.kill("SIGTERM");
      await new Promise((resolve) => {
        const t = setTimeout(resolve, 3000);
        this.proc.once("exit", () => {
          clearTimeout(t);
          resolve();
        });
      });
    }
  }
}

export class Session {
  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
  }

  cmd(method, path, body) {
    return this.driver.request(method, `/session/${this.id}${path}`, body);
  }

  async close() {
    try {
      await this.driver.request("DELETE", `/session/${this.id}`);
    } catch {
      // the browser may already be gone
    }
  }

  // Windows
  windowHandle() {
    return this.cmd("GET", "/window");
  }
  windowHandles() {
    return this.cmd("GET", "/window/handles");
  }
  switchTo(handle) {
    return this.cmd("POST", "/window", { handle });
  }
  url() {
    return this.cmd("GET", "/url");
  }
  title() {
    return this.cmd("GET", "/title");
  }
  windowRect() {
    return this.cmd("GET", "/window/rect");
  }
  screenshot() {
    return this.cmd("GET", "/screenshot").then((b64) => Buffer.from(b64, "base64"));
  }

  // Script
  execute(script, args = []) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }
  executeAsync(script, args = []) {
    return this.cmd("POST", "/execute/async", { script, args });
  }

  // Elements
  async find(css) {
    const v = await this.cmd("POST", "/element", { using: "css selector", value: css });
    return new Element(this, v[ELEMENT]);
  }
  async findAll(css) {
    const v = await this.cmd("POST", "/elements", { using: "css selector", value: css });
    return v.map((e) => new Element(this, e[ELEMENT]));
  }
  async findXPath(xpath) {
    const v = await this.cmd("POST", "/element", { using: "xpath", value: xpath });
    return new Element(this, v[ELEMENT]);
  }
  async findAllXPath(xpath) {
    const v = await this.cmd("POST", "/elements", { using: "xpath", value: xpath });
    return v.map((e) => new Element(this, e[ELEMENT]));
  }

  // An element reference as a script returns it.
  element(ref) {
    return new Element(this, ref[ELEMENT]);
  }

  // Actions (keyboard and pointer through the driver)
  performActions(actions) {
    return this.cmd("POST", "/actions", { actions });
  }
  releaseActions() {
    return this.cmd("DELETE", "/actions");
  }
  async pressKey(key) {
    await this.performActions([
      {
        type: "key",
        id: "kbd",
        actions: [
          { type: "keyDown", value: key },
          { type: "keyUp", value: key },
        ],
      },
    ]);
  }
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }
  // The reference that scripts and pointer actions take.
  get ref() {
    return { [ELEMENT]: this.id };
  }
  cmd(method, path, body) {
    return this.session.cmd(method, `/element/${this.id}${path}`, body);
  }
  click() {
    return this.cmd("POST", "/click", {});
  }
  text() {
    return this.cmd("GET", "/text");
  }
  attribute(name) {
    return this.cmd("GET", `/attribute/${encodeURIComponent(name)}`);
  }
  property(name) {
    return this.cmd("GET", `/property/${encodeURIComponent(name)}`);
  }
  enabled() {
    return this.cmd("GET", "/enabled");
  }
  displayed() {
    return this.cmd("GET", "/displayed");
  }
  rect() {
    return this.cmd("GET", "/rect");
  }
  sendKeys(text) {
    return this.cmd("POST", "/value", { text });
  }
  screenshot() {
    return this.cmd("GET", "/screenshot").then((b64) => Buffer.from(b64, "base64"));
  }
}

export const Keys = { ENTER: "\uE007", ESCAPE: "\uE00C" };
