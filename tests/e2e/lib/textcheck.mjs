// Compares a capture's rows with the lines the target really shows: character accuracy,
// spurious rows (garbled, cut at a frame's edge, near-duplicates) and reading order.

// Recognisers may add or drop blanks between CJK characters; they are not counted.
export function norm(s) {
  return s.replace(/\s+/gu, "").normalize("NFKC");
}

export function levenshtein(a, b) {
  const x = Array.from(a);
  const y = Array.from(b);
  let prev = Array.from({ length: y.length + 1 }, (_, j) => j);
  for (let i = 1; i <= x.length; i++) {
    const cur = [i];
    for (let j = 1; j <= y.length; j++) {
      cur[j] = Math.min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] === y[j - 1] ? 0 : 1));
    }
    prev = cur;
  }
  return prev[y.length];
}

export function similarity(a, b) {
  const n = Math.max(Array.from(a).length, Array.from(b).length);
  return n === 0 ? 1 : 1 - levenshtein(a, b) / n;
}

// expected: [{text, pos, optional}] distinct lines with their reading position (pos null: not
// ordered); an optional line may be missing without counting against the capture;
// rows: the file's lines. A row matches the expected line it is most similar to when that
// similarity reaches `threshold`; a second row on the same line is a near-duplicate.
export function checkRows(expected, rows, { threshold = 0.6 } = {}) {
  const exp = expected.map((e) => ({ ...e, n: norm(e.text), row: null }));
  const spurious = [];
  const matched = [];
  rows.forEach((row, index) => {
    const r = norm(row);
    if (!r) return;
    let best = null;
    let bestSim = -1;
    for (const e of exp) {
      const s = similarity(r, e.n);
      if (s > bestSim) {
        bestSim = s;
        best = e;
      }
    }
    if (!best || bestSim < threshold) {
      spurious.push({ row, index, why: "unmatched", sim: bestSim, near: best?.text });
    } else if (best.row !== null) {
      // Keep the better of the two readings as the match; the other is the spurious one.
      if (similarity(r, best.n) > similarity(norm(best.row), best.n)) {
        spurious.push({ row: best.row, index: best.index, why: "duplicate", near: best.text });
        best.row = row;
        best.index = index;
      } else {
        spurious.push({ row, index, why: "duplicate", near: best.text });
      }
    } else {
      best.row = row;
      best.index = index;
    }
  });
  let errors = 0;
  let total = 0;
  const missing = [];
  for (const e of exp) {
    if (e.optional && e.row === null) continue;
    const len = Array.from(e.n).length;
    total += len;
    if (e.row === null) {
      errors += len;
      missing.push(e.text);
    } else {
      errors += levenshtein(norm(e.row), e.n);
      matched.push(e);
    }
  }
  // Reading order: each matched row stands for one occurrence of its line in the target
  // (`positions`, or the one `pos`); the rows, in file order, must find rising positions.
  const ordered = matched
    .map((e) => ({ ...e, positions: e.positions ?? (e.pos === null ? null : [e.pos]) }))
    .filter((e) => e.positions !== null)
    .sort((a, b) => a.index - b.index);
  const outOfOrder = [];
  let at = -Infinity;
  let prev = null;
  for (const e of ordered) {
    const next = e.positions.filter((p) => p > at).sort((a, b) => a - b)[0];
    if (next === undefined) {
      outOfOrder.push([prev?.text, e.text]);
    } else {
      at = next;
    }
    prev = e;
  }
  return {
    accuracy: total ? 1 - errors / total : 1,
    spurious,
    missing,
    outOfOrder,
    matched: matched.length,
  };
}

// What a capture is held to, the same for every target and stated so in the README: over all
// the target's lines, a character accuracy of at least `accuracy` (the goal of 99 %, or a
// target's present figure where it still falls short); no line missing, a line being read by the
// row most like it from 60 % similarity on; at most one spurious row; the rows in reading order.
export const GOAL = { accuracy: 0.99, missing: 0, spurious: 1 };

export function assertReading(result, floor = GOAL) {
  const held = { ...GOAL, ...floor };
  const fails = [];
  if (!(result.accuracy >= held.accuracy)) {
    fails.push(`character accuracy ${result.accuracy} below ${held.accuracy}`);
  }
  if (result.missing.length > held.missing) {
    fails.push(`missing ${JSON.stringify(result.missing)}`);
  }
  if (result.spurious.length > held.spurious) {
    fails.push(`${result.spurious.length} spurious rows, at most ${held.spurious}`);
  }
  if (result.outOfOrder.length > 0) {
    fails.push(`out of reading order ${JSON.stringify(result.outOfOrder)}`);
  }
  if (fails.length > 0) throw new Error(fails.join("; "));
}

export function report(result) {
  const lines = [
    `accuracy ${(result.accuracy * 100).toFixed(2)}%, ${result.matched} lines matched`,
    `spurious ${result.spurious.length}: ${JSON.stringify(result.spurious)}`,
    `missing ${result.missing.length}: ${JSON.stringify(result.missing)}`,
    `out of order ${result.outOfOrder.length}: ${JSON.stringify(result.outOfOrder)}`,
  ];
  return lines.join("\n");
}

// The demo conversation: 48 messages by rule, and the sticky header.
export const DEMO_SENDERS = ["同事甲", "同事乙", "同事丙", "同事丁", "BrindleMoss"];
export const DEMO_TEXTS = [
  "这是一条用于 OCR 采集的演示消息，包含中文和数字 123。",
  "请在 18:00 前确认本周摘要。",
  "滚动导出应该能去重相邻帧里的重复文本。",
  "Apple Vision OCR 会在本机完成文字识别。",
  "如果屏幕录制权限开启，这个窗口可以作为端到端测试目标。",
];

export function demoMessages() {
  return Array.from({ length: 48 }, (_, i) => ({
    id: i + 1,
    time: `2026年05月30日 10:${String((3 * i) % 60).padStart(2, "0")}`,
    sender: DEMO_SENDERS[i % 5],
    text: DEMO_TEXTS[i % 5],
  }));
}

// The distinct lines of the demo with every position where they occur; the header has none
// (it stays at the top of every frame).
export function demoExpected(headerLines) {
  const positions = new Map();
  demoMessages().forEach((m, i) => {
    [m.time, m.sender, m.text].forEach((t, k) => {
      if (!positions.has(t)) positions.set(t, []);
      positions.get(t).push(i * 3 + k);
    });
  });
  return [
    ...headerLines.map((text) => ({ text, pos: null })),
    ...[...positions].map(([text, p]) => ({ text, pos: p[0], positions: p })),
  ];
}

// The distinct lines of a target's reading-order list, each with every position where it occurs
// (a repeated message is written once; any of its places keeps the order).
export function expectedFromLines(lines) {
  const positions = new Map();
  lines.forEach((t, i) => {
    if (!positions.has(t)) positions.set(t, []);
    positions.get(t).push(i);
  });
  return [...positions].map(([text, p]) => ({ text, pos: p[0], positions: p }));
}
