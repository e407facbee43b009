// Exposes the page-side interface to the test driver, which runs scripts in this page.
import * as fw from "../platform/index.js";

window.fw = fw;
window.seen = [];
window.record = (what) => window.seen.push(what);
document.getElementById("status").textContent = "ready";
window.fwReady = true;
