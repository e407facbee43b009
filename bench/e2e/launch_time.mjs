// From launch to the main window showing its loaded task list, a few times in a row.
//   with-xvfb.sh --wm -- node launch_time.mjs   (BM_APP as for the e2e tests)
import { App, main } from "../../tests/e2e/lib/harness.mjs";

await main("launch_time", async (ctx) => {
  const times = [];
  for (let i = 0; i < 3; i++) {
    const sub = { cleanups: [] };
    const t0 = Date.now();
    const app = await App.launch(sub);
    // Loaded: the first preset is chosen and the task list is shown.
    await app.waitText("微信聊天记录面板", { tag: "button", timeout: 20000 });
    await app.waitText("采集记录", { contains: true });
    times.push(Date.now() - t0);
    await app.quit();
  }
  const sorted = [...times].sort((a, b) => a - b);
  console.log(`launch to loaded task list: ${times.join(", ")} ms; median ${sorted[1]} ms`);
  console.log("target under 1000 ms (the first start also creates the store)");
});
