// WebKitWebDriver drives an application built with automation: a session starts the binary,
// finds its window with the page from the embedded assets and runs scripts that call the core.
//   node automation.test.mjs <application binary>
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import assert from "node:assert/strict";

const app = process.argv[2];

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const port = await freePort();
const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
  stdio: ["ignore", "inherit", "inherit"],
});
const base = `http://127.0.0.1:${port}`;

async function call(method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok)
    throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

async function waitForDriver() {
  for (let i = 0; i < 100; i += 1) {
    try {
      return await call("GET", "/status");
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error("WebKitWebDriver did not start");
}

let session = null;
try {
  await waitForDriver();
  const created = await call("POST", "/session", {
    capabilities: {
      alwaysMatch: {
        "webkitgtk:browserOptions": { binary: app, args: ["--automation"] },
      },
    },
  });
  session = created.sessionId;
  // The application names itself to the driver.
  assert.equal(created.capabilities.browserName, "Framework Test");

  const s = (path) => `/session/${session}${path}`;
  assert.equal(await call("GET", s("/url")), "app://localhost/index.html");
  assert.equal(await call("GET", s("/title")), "framework test page");
  for (let i = 0; i < 50; i += 1) {
    if (
      await call("POST", s("/execute/sync"), {
        script: "return window.fwReady === true",
        args: [],
      })
    )
      break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const answer = await call("POST", s("/execute/async"), {
    script:
      "const done = arguments[arguments.length - 1];" +
      "window.fw.invoke('echo', {n: 1}).then(done, (e) => done('rejected: ' + e));",
    args: [],
  });
  assert.deepEqual(answer, { label: "main", args: { n: 1 } });
  const labels = await call("POST", s("/execute/async"), {
    script:
      "const done = arguments[arguments.length - 1];" +
      "window.fw.getAllWindows().then((w) => done(w.map((x) => x.label)), (e) => done(String(e)));",
    args: [],
  });
  assert.deepEqual(labels, ["main"]);
  console.log("automation: passed");
} finally {
  if (session) await call("DELETE", `/session/${session}`).catch(() => {});
  driver.kill();
}
