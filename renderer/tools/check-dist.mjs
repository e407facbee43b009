// Checks the built page: one HTML page, one script, one style sheet and the six font files.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const dist = process.argv[2];
if (!dist) {
  console.error("usage: check-dist.mjs <dist dir>");
  process.exit(2);
}

const problems = [];
const top = readdirSync(dist).sort();
if (top.join(",") !== "assets,index.html") problems.push(`top level holds ${top.join(", ")}`);

const assets = readdirSync(join(dist, "assets")).sort();
const scripts = assets.filter((f) => /^index-[\w-]+\.js$/.test(f));
const sheets = assets.filter((f) => /^index-[\w-]+\.css$/.test(f));
const fonts = assets.filter((f) => f.endsWith(".woff2"));
const expectedFonts = [
  "geist-mono-400",
  "geist-mono-500",
  "inter-400",
  "inter-500",
  "inter-600",
  "outfit-500",
];
if (scripts.length !== 1) problems.push(`${scripts.length} scripts`);
if (sheets.length !== 1) problems.push(`${sheets.length} style sheets`);
const fontNames = fonts.map((f) => f.replace(/-[\w-]{8}\.woff2$/, "")).sort();
if (fontNames.join(",") !== expectedFonts.join(",")) problems.push(`fonts: ${fonts.join(", ")}`);
if (assets.length !== 2 + expectedFonts.length) problems.push(`assets: ${assets.join(", ")}`);

const html = readFileSync(join(dist, "index.html"), "utf8");
for (const needle of [
  '<html lang="zh-CN">',
  '<meta charset="UTF-8" />',
  "<title>BrindleMoss 1.1.0</title>",
  `<script type="module" crossorigin src="./assets/${scripts[0]}"></script>`,
  `<link rel="stylesheet" crossorigin href="./assets/${sheets[0]}">`,
  '<div id="root"></div>',
]) {
  if (!html.includes(needle)) problems.push(`index.html lacks ${needle}`);
}
if (sheets.length === 1) {
  const css = readFileSync(join(dist, "assets", sheets[0]), "utf8");
  for (const font of fonts)
    if (!css.includes(`./${font}`)) problems.push(`the sheet does not use ${font}`);
}

if (problems.length > 0) {
  console.error(problems.join("\n"));
  process.exit(1);
}
console.log(`page ok: ${assets.length + 1} files`);
