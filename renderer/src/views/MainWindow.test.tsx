import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { createAppStore, type AppStoreApi } from "../backend/appStore";
import { MainWindow } from "./MainWindow";
import { MainWindowController } from "./mainWindow";
import {
  createFakeBackend,
  deferred,
  denied,
  granted,
  installDomPolyfills,
  makeTask,
  messages,
  progress,
  type FakeBackend,
} from "./testSupport";

let fake: FakeBackend;
let store: AppStoreApi;

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const click = async (name: string | RegExp) => {
  fireEvent.click(button(name));
  await advance(0);
};

async function showMainWindow() {
  render(<MainWindow api={fake.backend} store={store} />);
  await advance(0);
}

// rendering through Radix is slow on a loaded machine
vi.setConfig({ testTimeout: 30000 });

beforeAll(installDomPolyfills);

beforeEach(() => {
  vi.useFakeTimers();
  fake = createFakeBackend();
  store = createAppStore();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("the shell", () => {
  it("shows the loaded tasks, the top bar and the capture page", async () => {
    await showMainWindow();
    expect(screen.getByRole("main")).toHaveClass("product-shell", "is-macos");
    const nav = screen.getByRole("navigation", { name: "历史记录" });
    const items = within(nav).getAllByRole("button");
    expect(items.map((b) => b.querySelector("strong")?.textContent)).toEqual(["任务 2", "任务 1"]);
    const date = new Date(makeTask(2).createdAt).toLocaleDateString("zh-CN");
    expect(items[0].querySelector(".history-item-details")).toHaveTextContent(
      `${date} · 12 行 · 已完成`,
    );
    expect(screen.getByText("2", { selector: "[data-slot=badge]" })).toBeInTheDocument();
    expect(screen.getByText("工作台 / 新建采集")).toBeInTheDocument();
    expect(screen.getByText("本地 macOS OCR")).toBeInTheDocument();
    expect(button("新建采集")).toHaveClass("is-selected");
    expect(screen.getByRole("heading", { name: "开始一次新采集" })).toBeInTheDocument();
    expect(screen.getByText("300 × 400 像素")).toBeInTheDocument();
    expect(screen.getByText("位置 10, 20")).toHaveClass("region-coordinate");
    expect(screen.queryByLabelText("权限准备")).not.toBeInTheDocument();
    expect(button("开始采集")).toBeEnabled();
  });

  it("keeps a controller started before the first render, loading once", async () => {
    const controller = new MainWindowController(fake.backend, store);
    controller.start(window);
    const { unmount } = render(
      <MainWindow api={fake.backend} store={store} controller={controller} />,
    );
    await advance(0);
    expect(
      within(screen.getByRole("navigation", { name: "历史记录" })).getAllByRole("button"),
    ).toHaveLength(2);
    expect(screen.getByText("300 × 400 像素")).toBeInTheDocument();
    for (const call of [fake.api.listTasks, fake.api.getSettings, fake.api.onCaptureProgress]) {
      expect(call).toHaveBeenCalledTimes(1);
    }
    unmount();
    expect(fake.listenerCount()).toBe(4);
    controller.stop();
    expect(fake.listenerCount()).toBe(0);
  });

  it("shows a failed load in a strip that its close button hides", async () => {
    fake.api.listTasks.mockRejectedValue("database is locked");
    await showMainWindow();
    const strip = screen.getByRole("alert");
    expect(strip).toHaveTextContent("初始化失败：任务记录：database is locked");
    // the rest has loaded
    expect(screen.getByRole("main")).toHaveClass("is-macos");
    expect(screen.getByText("完成的采集会保存在这里")).toBeInTheDocument();
    expect(screen.getByText("0", { selector: "[data-slot=badge]" })).toBeInTheDocument();
    await click("关闭提示");
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("switches between a task's result and the capture page", async () => {
    fake.api.listTasks.mockResolvedValue([makeTask(2), makeTask(1, { appLabel: "" })]);
    await showMainWindow();
    await click(/^未命名采集/);
    expect(screen.getByText("工作台 / 采集结果")).toBeInTheDocument();
    expect(screen.getByText("第 1 个任务的文本")).toBeInTheDocument();
    expect(button(/^未命名采集/)).toHaveAttribute("aria-current", "page");
    expect(button("新建采集")).not.toHaveClass("is-selected");
    await click("新建采集");
    expect(screen.getByRole("heading", { name: "开始一次新采集" })).toBeInTheDocument();
  });

  it("shows the newest task when the selected one is not in the list", async () => {
    fake.api.startCapture.mockResolvedValue({
      taskId: 99,
      outputPath: "/data/exports/task-99.txt",
    });
    await showMainWindow();
    await click("开始采集");
    await advance(5000);
    expect(screen.getByText("工作台 / 采集结果")).toBeInTheDocument();
    expect(button(/^任务 2/)).toHaveAttribute("aria-current", "page");
    expect(screen.getByText("第 2 个任务的文本")).toBeInTheDocument();
  });

  it("shows a refresh failure of the result view as the bare error", async () => {
    await showMainWindow();
    await click(/^任务 2/);
    fake.api.listPresets.mockRejectedValue("database is locked");
    await click("导出文件");
    expect(screen.getByRole("alert")).toHaveTextContent(/^采集模板：database is locked$/);
    expect(screen.getByText("已导出 12 行：/data/exports/task-2.md")).toBeInTheDocument();
  });
});

describe("the capture page", () => {
  it("asks for the permissions and enables the start once they are granted", async () => {
    fake.api.checkPermissions.mockResolvedValue({ ...denied });
    await showMainWindow();
    const panel = screen.getByRole("region", { name: "权限准备" });
    expect(within(panel).getByText("先完成本机授权")).toBeInTheDocument();
    expect(within(panel).getByText("已就绪，可以采集。")).toBeInTheDocument();
    expect(
      within(panel).getByText(
        "当前 BrindleMoss.app 还未授权。请在系统设置里打开当前应用权限，然后回到这里。",
      ),
    ).toBeInTheDocument();
    expect(within(panel).getByRole("button", { name: "已授权" })).toBeEnabled();
    expect(within(panel).getByRole("button", { name: "打开辅助功能设置" })).toBeEnabled();
    expect(button("开始采集")).toBeDisabled();

    fake.api.checkPermissions.mockResolvedValue({ ...granted });
    await advance(5000);
    expect(screen.queryByLabelText("权限准备")).not.toBeInTheDocument();
    expect(button("开始采集")).toBeEnabled();
  });

  it("shows the countdown and cancels it", async () => {
    await showMainWindow();
    await click("开始采集");
    expect(screen.getByRole("heading", { name: "正在采集你的内容" })).toBeInTheDocument();
    expect(screen.getByText("5 秒后开始")).toBeInTheDocument();
    expect(screen.getByText("权限和区域就绪后即可开始")).toBeInTheDocument();
    expect(screen.getByText("聊天记录 · 向下采集")).toBeInTheDocument();
    expect(button("查看当前采集")).toBeInTheDocument();
    expect(screen.getByText("采集进行中")).toBeInTheDocument();
    expect(button("选择区域")).toBeDisabled();
    expect(button("打开示例窗口")).toBeDisabled();
    expect(screen.queryByRole("button", { name: "暂停" })).not.toBeInTheDocument();
    await advance(1000);
    expect(screen.getByText("4 秒后开始")).toBeInTheDocument();
    await click("取消倒计时");
    expect(screen.getByRole("heading", { name: "开始一次新采集" })).toBeInTheDocument();
    await advance(1000);
    expect(button("开始采集")).toBeEnabled();
    expect(button("选择区域")).toBeEnabled();
    expect(fake.api.startCapture).not.toHaveBeenCalled();
  });

  it("pauses, resumes and ends a run with the control spinners", async () => {
    await showMainWindow();
    const run = deferred<{ taskId: number; outputPath: string }>();
    fake.api.startCapture.mockReturnValue(run.promise);
    await click("开始采集");
    await advance(5000);
    act(() => fake.emitProgress(progress("running")));
    expect(screen.getByText("进行中")).toBeInTheDocument();
    expect(screen.getByText("2 帧 · 9 行 · 1 条重复")).toBeInTheDocument();

    const paused = deferred<{ ok?: boolean }>();
    fake.api.pauseCapture.mockReturnValue(paused.promise);
    await click("暂停");
    expect(button("暂停")).toHaveAttribute("aria-busy", "true");
    expect(button("结束采集")).toBeDisabled();
    await act(async () => paused.resolve({ ok: true }));
    act(() => fake.emitProgress(progress("paused", { message: "已暂停采集" })));
    expect(screen.getByText("已暂停采集")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "暂停" })).not.toBeInTheDocument();
    await click("继续采集");
    expect(fake.api.resumeCapture).toHaveBeenCalledTimes(1);
    act(() => fake.emitProgress(progress("running")));
    await click("结束采集");
    expect(fake.api.cancelCapture).toHaveBeenCalledTimes(1);
    act(() => fake.emitProgress(progress("cancelled")));
    await act(async () => run.resolve({ taskId: 2, outputPath: "/data/exports/task-2.txt" }));
    await advance(0);
    expect(screen.getByText("工作台 / 采集结果")).toBeInTheDocument();
    expect(button(/^任务 2/)).toHaveAttribute("aria-current", "page");
    expect(messages(store.getState().log)).toContain("已请求结束采集");
  });

  it("shows a refused pause in the strip", async () => {
    await showMainWindow();
    act(() => fake.emitProgress(progress("running")));
    fake.api.pauseCapture.mockResolvedValue({ ok: false });
    await click("暂停");
    expect(screen.getByRole("alert")).toHaveTextContent("暂停采集失败：本机采集引擎未接受操作");
  });

  it("shows the chosen region with its preview", async () => {
    await showMainWindow();
    const selection = deferred<{
      region: { x: number; y: number; width: number; height: number };
    }>();
    fake.api.selectRegion.mockReturnValue(selection.promise as never);
    await click("选择区域");
    expect(button("选择区域")).toHaveAttribute("aria-busy", "true");
    expect(button("开始采集")).toBeDisabled();
    await act(async () =>
      selection.resolve({
        region: { x: 1, y: 2, width: 640, height: 480 },
        preview: "data:image/png;base64,AAAA",
      } as never),
    );
    expect(screen.getByText("640 × 480 像素")).toBeInTheDocument();
    expect(screen.getByAltText("已选择的采集区域预览")).toHaveAttribute(
      "src",
      "data:image/png;base64,AAAA",
    );
    expect(screen.getByText("5 秒后开始")).toBeInTheDocument();
  });
});
