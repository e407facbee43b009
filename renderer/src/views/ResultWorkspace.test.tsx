import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FIRST_CHUNK_BYTES, OUTPUT_CHUNK_BYTES, ResultWorkspace } from "./ResultWorkspace";
import {
  createFakeBackend,
  deferred,
  installDomPolyfills,
  makeTask,
  type FakeBackend,
} from "./testSupport";

let fake: FakeBackend;
let onRefresh: ReturnType<typeof vi.fn<() => Promise<void>>>;

// rendering through Radix is slow on a loaded machine
vi.setConfig({ testTimeout: 30000 });
const user = userEvent.setup({ delay: null });

beforeAll(installDomPolyfills);

beforeEach(() => {
  fake = createFakeBackend();
  onRefresh = vi.fn(async () => {});
});

function showTask(task = makeTask(3)) {
  return render(<ResultWorkspace api={fake.backend} task={task} onRefresh={onRefresh} />);
}

const notice = () => screen.getByText((_, el) => el?.classList.contains("action-notice") ?? false);

describe("without a task", () => {
  it("shows the empty state and calls nothing", () => {
    render(<ResultWorkspace api={fake.backend} task={null} onRefresh={onRefresh} />);
    expect(screen.getByText("让长内容，成为可用的文本。")).toBeInTheDocument();
    for (const label of ["TXT", "Markdown", "JSON"]) {
      expect(screen.getByText(label)).toBeInTheDocument();
    }
    expect(fake.api.readTaskOutput).not.toHaveBeenCalled();
  });
});

describe("reading a large text", () => {
  it("shows the first piece at once and the rest piece by piece, each once", async () => {
    // a first piece and about 1.5 more, of three-byte characters in lines of 40 bytes
    const line = "行".repeat(13) + "\n";
    const text = line.repeat(Math.ceil((FIRST_CHUNK_BYTES + 1.5 * OUTPUT_CHUNK_BYTES) / 40));
    fake.api.readTaskOutput.mockResolvedValue({ text, path: "/data/exports/big.txt" });
    // each piece is answered when the test lets it go
    const held: Array<() => Promise<void>> = [];
    const real = fake.api.readTaskOutputRange.getMockImplementation()!;
    fake.api.readTaskOutputRange.mockImplementation((id, offset, max) => {
      const piece = deferred<Awaited<ReturnType<typeof real>>>();
      held.push(async () => piece.resolve(await real(id, offset, max)));
      return piece.promise;
    });
    const release = async (n: number) => {
      await waitFor(() => expect(held).toHaveLength(n));
      await act(async () => held[n - 1]());
    };
    showTask();
    await release(1);
    const doc = screen.getByLabelText("识别文本预览");
    const shown = () => doc.querySelector(".result-text")?.textContent ?? "";
    expect(shown().length).toBeGreaterThan(0);
    expect(text.startsWith(shown())).toBe(true);
    expect(shown().endsWith("\n")).toBe(true);
    expect(shown().length).toBeLessThan(text.length);
    expect(screen.getByRole("status")).toHaveTextContent(/^正在读取其余内容…（\d+%）$/);
    // the view asks for the next piece (jsdom has no layout: always near the end)
    await release(2);
    await release(3);
    await waitFor(() => expect(shown()).toBe(text));
    expect(screen.queryByText(/正在读取其余内容/)).not.toBeInTheDocument();
    const offsets = fake.api.readTaskOutputRange.mock.calls.map((c) => c[1]);
    expect(offsets).toHaveLength(3);
    expect(new Set(offsets).size).toBe(3);
    expect(fake.api.readTaskOutputRange.mock.calls.map((c) => c[2])).toEqual([
      FIRST_CHUNK_BYTES,
      OUTPUT_CHUNK_BYTES,
      OUTPUT_CHUNK_BYTES,
    ]);
  });
});

describe("reading the text", () => {
  it("shows the header, the reading line and then the text", async () => {
    const read = deferred<{ text: string; path: string }>();
    fake.api.readTaskOutput.mockReturnValue(read.promise);
    const task = makeTask(3, { appLabel: null, errorMessage: "屏幕录制权限被撤销" });
    showTask(task);
    expect(screen.getByRole("heading", { name: "未命名采集" })).toBeInTheDocument();
    const created = new Date(task.createdAt).toLocaleString("zh-CN");
    expect(screen.getByText(`12 行文本 · ${created}`)).toBeInTheDocument();
    expect(screen.getByText("屏幕录制权限被撤销")).toHaveClass("result-error");
    expect(screen.getByText("正在读取本机文件…")).toBeInTheDocument();
    await act(async () => read.resolve({ text: "第一行\n第二行", path: task.outputPath }));
    const doc = screen.getByLabelText("识别文本预览");
    expect(doc.querySelector(".result-text")?.textContent).toBe("第一行\n第二行");
    expect(fake.api.readTaskOutput).toHaveBeenCalledWith(3);
  });

  it("says so when the text is empty", async () => {
    fake.api.readTaskOutput.mockResolvedValue({ text: "", path: "/p" });
    showTask();
    expect(
      await screen.findByText("本次采集没有识别到文本。请检查区域与识别语言后重试。"),
    ).toBeInTheDocument();
  });

  it("shows a failed read with a retry that reads again", async () => {
    fake.api.readTaskOutput.mockRejectedValueOnce("任务输出文件不存在：/data/exports/task-3.txt");
    showTask();
    expect(
      await screen.findByText("无法读取结果：任务输出文件不存在：/data/exports/task-3.txt"),
    ).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "重试" }));
    expect(await screen.findByText("第 3 个任务的文本")).toBeInTheDocument();
    expect(fake.api.readTaskOutput).toHaveBeenCalledTimes(2);
  });

  it("drops a read that ends after another task is shown", async () => {
    const first = deferred<{ text: string; path: string }>();
    fake.api.readTaskOutput.mockReturnValueOnce(first.promise);
    const view = showTask(makeTask(3));
    view.rerender(
      <ResultWorkspace key={4} api={fake.backend} task={makeTask(4)} onRefresh={onRefresh} />,
    );
    expect(await screen.findByText("第 4 个任务的文本")).toBeInTheDocument();
    await act(async () => first.resolve({ text: "旧任务的文本", path: "/p" }));
    expect(screen.queryByText("旧任务的文本")).not.toBeInTheDocument();
    expect(screen.getByText("第 4 个任务的文本")).toBeInTheDocument();
  });

  it("drops an older read of the same task that ends last", async () => {
    const first = deferred<{ text: string; path: string }>();
    fake.api.readTaskOutput.mockReturnValueOnce(first.promise);
    const view = showTask(makeTask(3, { status: "running" }));
    fake.api.readTaskOutput.mockResolvedValue({ text: "完整文本", path: "/p" });
    view.rerender(<ResultWorkspace api={fake.backend} task={makeTask(3)} onRefresh={onRefresh} />);
    expect(await screen.findByText("完整文本")).toBeInTheDocument();
    await act(async () => first.resolve({ text: "部分文本", path: "/p" }));
    expect(screen.queryByText("部分文本")).not.toBeInTheDocument();
  });

  it("reads again when the task's status changes", async () => {
    const view = showTask(makeTask(3, { status: "running" }));
    await screen.findByText("第 3 个任务的文本");
    fake.api.readTaskOutput.mockResolvedValue({ text: "完整文本", path: "/p" });
    view.rerender(<ResultWorkspace api={fake.backend} task={makeTask(3)} onRefresh={onRefresh} />);
    expect(await screen.findByText("完整文本")).toBeInTheDocument();
  });
});

describe("the actions", () => {
  it.each([
    ["复制全文", async () => ({ copied: 0, path: "/p" }), "已复制 0 个字符"],
    ["复制全文", async () => ({ copied: 3, path: "/p" }), "已复制 3 个字符"],
    [
      "复制全文",
      async () => {
        throw "clipboard unavailable";
      },
      "操作失败：clipboard unavailable",
    ],
    ["打开输出文件", async () => ({ ok: true, path: "/p" }), "已在默认应用中打开文件"],
    [
      "打开输出文件",
      async () => ({ ok: false, error: "path not allowed", path: "/p" }),
      "操作失败：Error: path not allowed",
    ],
    [
      "打开输出文件",
      async () => ({ ok: false, error: "", path: "/p" }),
      "操作失败：Error: 无法打开文件",
    ],
    [
      "打开输出文件",
      async () => {
        throw "未找到任务 3";
      },
      "操作失败：未找到任务 3",
    ],
  ])("%s answers %#", async (button, answer, text) => {
    fake.api.copyTaskOutput.mockImplementation(answer as never);
    fake.api.openTaskOutput.mockImplementation(answer as never);
    showTask();
    await screen.findByText("第 3 个任务的文本");
    await user.click(screen.getByRole("button", { name: button }));
    expect(await screen.findByText(text)).toHaveClass("action-notice");
    expect(onRefresh).not.toHaveBeenCalled();
  });

  it("re-exports in the chosen format and refreshes the list", async () => {
    showTask();
    await user.click(screen.getByRole("button", { name: "导出文件" }));
    expect(await screen.findByText("已导出 12 行：/data/exports/task-3.md")).toBeInTheDocument();
    expect(fake.api.reExportTask).toHaveBeenLastCalledWith(3, "markdown");
    expect(onRefresh).toHaveBeenCalledTimes(1);

    await user.click(screen.getByRole("combobox", { name: "导出格式" }));
    await user.click(await screen.findByRole("option", { name: "JSON" }));
    await user.click(screen.getByRole("button", { name: "导出文件" }));
    expect(await screen.findByText("已导出 12 行：/data/exports/task-3.json")).toBeInTheDocument();
    expect(fake.api.reExportTask).toHaveBeenLastCalledWith(3, "json");
  });

  it("reports a failed export without refreshing", async () => {
    fake.api.reExportTask.mockRejectedValue("未找到 TXT 导出文件：/data/exports/task-3.txt");
    showTask();
    await user.click(screen.getByRole("button", { name: "导出文件" }));
    expect(
      await screen.findByText("操作失败：未找到 TXT 导出文件：/data/exports/task-3.txt"),
    ).toBeInTheDocument();
    expect(onRefresh).not.toHaveBeenCalled();
  });

  it("runs one action at a time with its spinner", async () => {
    const exported = deferred<{ outputPath: string; lineCount: number }>();
    fake.api.reExportTask.mockReturnValue(exported.promise);
    showTask();
    await screen.findByText("第 3 个任务的文本");
    await user.click(screen.getByRole("button", { name: "导出文件" }));
    const exportButton = screen.getByRole("button", { name: "导出文件" });
    expect(exportButton).toHaveAttribute("aria-busy", "true");
    for (const name of ["复制全文", "打开输出文件"]) {
      expect(screen.getByRole("button", { name })).toBeDisabled();
    }
    expect(screen.getByRole("combobox", { name: "导出格式" })).toBeDisabled();
    await act(async () =>
      exported.resolve({ outputPath: "/data/exports/task-3.md", lineCount: 2 }),
    );
    await waitFor(() => expect(exportButton).not.toBeDisabled());
    expect(within(document.body).getByText("已导出 2 行：/data/exports/task-3.md")).toBe(notice());
  });
});
