import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { createAppStore, type AppStoreApi } from "../backend/appStore";
import { MainWindow } from "./MainWindow";
import { NumberField, parseNumberText } from "./NumberField";
import {
  builtinPreset,
  createFakeBackend,
  deferred,
  installDomPolyfills,
  messages,
  storedSettings,
  userPreset,
  type FakeBackend,
} from "./testSupport";

let fake: FakeBackend;
let store: AppStoreApi;

// rendering through Radix is slow on a loaded machine
vi.setConfig({ testTimeout: 30000 });
const user = userEvent.setup({ delay: null });

beforeAll(installDomPolyfills);

beforeEach(() => {
  fake = createFakeBackend();
  store = createAppStore();
});

async function openDrawer(link: "设置" | "诊断与权限") {
  render(<MainWindow api={fake.backend} store={store} />);
  await screen.findByText("300 × 400 像素");
  await user.click(screen.getByRole("button", { name: link }));
  return screen.getByRole("dialog");
}

async function openAdvanced() {
  const drawer = await openDrawer("设置");
  await user.click(within(drawer).getByRole("button", { name: "高级设置" }));
  return drawer;
}

const lastSaved = () => fake.api.saveSettings.mock.lastCall?.[0];
const field = (drawer: HTMLElement, label: string) =>
  within(drawer).getByLabelText(label) as HTMLInputElement;

describe("parseNumberText", () => {
  it.each([
    ["", 1, 0, 1000, null],
    ["  ", 1, 0, 1000, null],
    ["abc", 1, 0, 1000, null],
    ["Infinity", 1, 0, undefined, null],
    ["3.7", 1, 0, 1000, 3],
    ["-5", 1, 0, 1000, 0],
    ["-0.4", 1, 0, 1000, 0],
    ["2000", 1, 0, 1000, 1000],
    ["0.33", 0.05, 0, 1, 0.33],
    ["1.5", 0.05, 0, 1, 1],
    ["123456", 1, 0, undefined, 123456],
  ])("%j with step %d in [%d, %s] gives %s", (text, step, min, max, expected) => {
    expect(parseNumberText(text, step, min, max)).toBe(expected);
  });
});

describe("NumberField", () => {
  // holds the committed value as the page does
  function Field({ onChange, initial = 10 }: { onChange: (v: number) => void; initial?: number }) {
    const [value, setValue] = useState(initial);
    const [seen, setSeen] = useState(initial);
    if (initial !== seen) {
      setSeen(initial);
      setValue(initial);
    }
    return (
      <NumberField
        label="最大帧数"
        value={value}
        max={1000}
        onChange={(v) => {
          setValue(v);
          onChange(v);
        }}
      />
    );
  }

  it.each([
    ["abc", [], "10"],
    ["-5", [0], "0"],
    ["3.7", [3], "3"],
    ["2000", [1000], "1000"],
    ["10", [], "10"],
  ])("pasting %j commits %j on leaving", async (text, commits, shown) => {
    const onChange = vi.fn();
    render(<Field onChange={onChange} />);
    const input = screen.getByLabelText("最大帧数") as HTMLInputElement;
    act(() => input.focus());
    fireEvent.change(input, { target: { value: text } });
    expect(onChange).not.toHaveBeenCalled();
    act(() => input.blur());
    expect(onChange.mock.calls.map((c) => c[0])).toEqual(commits);
    expect(input.value).toBe(shown);
  });

  it("commits whole numbers as they are typed and Enter leaves the field", async () => {
    const onChange = vi.fn();
    render(<Field onChange={onChange} initial={0} />);
    const input = screen.getByLabelText("最大帧数");
    await user.clear(input);
    await user.type(input, "120{Enter}");
    expect(onChange.mock.calls.map((c) => c[0])).toEqual([1, 12, 120]);
    expect(input).not.toHaveFocus();
  });

  it("keeps its text while focused and takes an outside value after", async () => {
    const view = render(<Field onChange={() => {}} initial={5} />);
    const input = screen.getByLabelText("最大帧数") as HTMLInputElement;
    act(() => input.focus());
    fireEvent.change(input, { target: { value: "" } });
    view.rerender(<Field onChange={() => {}} initial={7} />);
    expect(input.value).toBe("");
    act(() => input.blur());
    expect(input.value).toBe("7");
    view.rerender(<Field onChange={() => {}} initial={9} />);
    expect(input.value).toBe("9");
  });
});

describe("the settings drawer", () => {
  it("shows the two selects and the toggle, greyed while an action runs", async () => {
    const selection = deferred<never>();
    fake.api.selectRegion.mockReturnValue(selection.promise);
    const drawer = await openDrawer("设置");
    expect(within(drawer).getByText("采集设置")).toBeInTheDocument();
    expect(within(drawer).getByText("配置采集方式和高级设置。")).toBeInTheDocument();
    expect(within(drawer).getAllByRole("combobox")).toHaveLength(2);
    expect(within(drawer).queryByLabelText("最大帧数")).not.toBeInTheDocument();
    const toggle = within(drawer).getByRole("button", { name: "高级设置" });
    expect(toggle).toHaveAttribute("aria-expanded", "false");
    expect(within(drawer).getByRole("combobox", { name: "方向" })).toHaveTextContent(
      "向下采集后续",
    );

    await user.click(toggle);
    expect(toggle).toHaveAttribute("aria-expanded", "true");
    expect(toggle).toHaveTextContent("收起高级设置");
    expect(field(drawer, "最大帧数").value).toBe("30");
    expect(field(drawer, "模板名称").value).toBe("聊天记录 copy");
    for (const group of drawer.querySelectorAll("fieldset")) expect(group).toBeEnabled();

    // a gated action elsewhere greys both groups, not the toggle
    await user.keyboard("{Escape}");
    await user.click(screen.getByRole("button", { name: "选择区域" }));
    await user.click(screen.getByRole("button", { name: "设置" }));
    const again = screen.getByRole("dialog");
    const groups = again.querySelectorAll("fieldset");
    expect(groups).toHaveLength(2);
    for (const group of groups) expect(group).toBeDisabled();
    expect(within(again).getByRole("button", { name: "收起高级设置" })).toBeEnabled();
  });

  it("stores a new direction at once with the other five keys", async () => {
    const drawer = await openDrawer("设置");
    await user.click(within(drawer).getByRole("combobox", { name: "方向" }));
    await user.click(await screen.findByRole("option", { name: "向上采集历史" }));
    expect(lastSaved()).toEqual({ ...storedSettings, defaultDirection: "up" });
  });

  it("stores the frame limit as it is typed and clamps it on leaving", async () => {
    const drawer = await openAdvanced();
    const input = field(drawer, "最大帧数");
    await user.clear(input);
    await user.type(input, "2000");
    expect(fake.api.saveSettings.mock.calls.map((c) => c[0].maxFrames)).toEqual([2, 20, 200]);
    await user.tab();
    expect(lastSaved()).toEqual({ ...storedSettings, maxFrames: 1000 });
    expect(input.value).toBe("1000");
  });

  it("keeps the preset fields in the draft only", async () => {
    const drawer = await openAdvanced();
    const confidence = field(drawer, "置信度");
    await user.clear(confidence);
    await user.type(confidence, "1.5");
    await user.tab();
    expect(confidence.value).toBe("1");
    await user.clear(confidence);
    await user.type(confidence, "0.33");
    const name = field(drawer, "模板名称");
    await user.clear(name);
    await user.type(name, "我的聊天");
    expect(fake.api.saveSettings).not.toHaveBeenCalled();

    const saved = { ...userPreset, id: 9, name: "我的聊天", confidenceThreshold: 0.33 };
    fake.api.savePreset.mockResolvedValue(saved);
    fake.api.listPresets.mockResolvedValue([builtinPreset, userPreset, saved]);
    await user.click(within(drawer).getByRole("button", { name: "保存为模板" }));
    expect(fake.api.savePreset).toHaveBeenCalledWith({
      name: "我的聊天",
      overlapPx: 80,
      renderDelayMs: 800,
      rowMergeThreshold: 15,
      confidenceThreshold: 0.33,
      scrollChunk: 5,
      maxEmptyFrames: 5,
    });
    expect(within(drawer).getByRole("combobox", { name: "模板" })).toHaveTextContent("我的聊天");
    expect(messages(store.getState().log)[0]).toBe("已保存模板：我的聊天");
  });

  it("shows a refused preset save in the drawer until the next save succeeds", async () => {
    const drawer = await openAdvanced();
    await user.clear(field(drawer, "模板名称"));
    fake.api.savePreset.mockRejectedValueOnce("模板名称不能为空");
    await user.click(within(drawer).getByRole("button", { name: "保存为模板" }));
    expect(within(drawer).getByRole("alert")).toHaveTextContent("保存模板失败：模板名称不能为空");
    expect(messages(store.getState().log)[0]).toBe("保存模板失败：模板名称不能为空");

    await user.type(field(drawer, "模板名称"), "有名字");
    fake.api.savePreset.mockResolvedValue({ ...userPreset, id: 9, name: "有名字" });
    await user.click(within(drawer).getByRole("button", { name: "保存为模板" }));
    expect(within(drawer).queryByRole("alert")).toBeNull();
  });

  it("saves a chosen built-in preset as a copy", async () => {
    fake.api.listPresets.mockResolvedValue([userPreset, builtinPreset]);
    const drawer = await openAdvanced();
    expect(field(drawer, "模板名称").value).toBe("我的模板");
    await user.click(within(drawer).getByRole("combobox", { name: "模板" }));
    await user.click(await screen.findByRole("option", { name: "聊天记录" }));
    expect(field(drawer, "模板名称").value).toBe("聊天记录 copy");
    await user.click(within(drawer).getByRole("button", { name: "保存为模板" }));
    expect(fake.api.savePreset.mock.lastCall?.[0]).toMatchObject({ name: "聊天记录 copy" });
  });

  it("stores the shortcut on every loss of focus and shows a refused one", async () => {
    const drawer = await openAdvanced();
    const input = field(drawer, "框选快捷键");
    await user.click(input);
    await user.tab();
    expect(lastSaved()).toEqual(storedSettings);

    fake.api.saveSettings.mockRejectedValue(
      new Error("Escape 是区域选择的取消键，不能设为框选快捷键"),
    );
    await user.clear(input);
    await user.type(input, "esc");
    expect(fake.api.saveSettings).toHaveBeenCalledTimes(1);
    await user.tab();
    expect(lastSaved()?.captureShortcut).toBe("esc");
    // the error strip is behind the drawer: the drawer shows the refusal itself
    expect(await within(drawer).findByRole("alert")).toHaveTextContent(
      "设置保存失败：Escape 是区域选择的取消键，不能设为框选快捷键",
    );
    await user.keyboard("{Escape}");
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "设置保存失败：Escape 是区域选择的取消键，不能设为框选快捷键",
    );
  });
});

describe("closing the settings drawer", () => {
  // "关闭" is clicked without the focus moving to it first, as in a web view that does not focus
  // a clicked button, so the field is not left before the drawer closes.
  const ways: Array<[string, () => Promise<void>]> = [
    ["Escape", () => user.keyboard("{Escape}")],
    ["the backdrop", () => user.click(document.querySelector(".ui-dialog-overlay") as HTMLElement)],
    [
      "关闭",
      async () => {
        fireEvent.click(screen.getByRole("button", { name: "关闭" }));
      },
    ],
  ];
  const fields: Array<[string, string, Partial<typeof storedSettings>]> = [
    ["最大帧数", "2000", { maxFrames: 1000 }],
    ["框选快捷键", "Ctrl+K", { captureShortcut: "Ctrl+K" }],
  ];
  const cases = fields.flatMap(([label, typed, committed]) =>
    ways.map(([way, close]) => ({ label, typed, committed, way, close })),
  );

  it.each(cases)("by $way commits $label as leaving it would", async (c) => {
    const drawer = await openAdvanced();
    const input = field(drawer, c.label);
    await user.clear(input);
    await user.type(input, c.typed);
    await c.close();
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(lastSaved()).toEqual({ ...storedSettings, ...c.committed });
    await user.click(screen.getByRole("button", { name: "设置" }));
    expect(field(screen.getByRole("dialog"), c.label).value).toBe(
      String(Object.values(c.committed)[0]),
    );
  });
});

describe("the diagnostics drawer", () => {
  it("runs the ping, the diagnostics and the loud re-check, and shows the log", async () => {
    const drawer = await openDrawer("诊断与权限");
    expect(within(drawer).getByText("诊断")).toBeInTheDocument();
    expect(within(drawer).getByText("权限、本机能力和活动记录。")).toBeInTheDocument();
    expect(within(drawer).getAllByRole("button", { name: "已授权" })).toHaveLength(2);
    expect(
      within(drawer).getByText("点击刷新诊断，检查当前平台、显示器、OCR 和应用数据目录。"),
    ).toBeInTheDocument();

    await user.click(within(drawer).getByRole("button", { name: "显示活动记录" }));
    expect(drawer.querySelector(".activity-log")?.textContent).toBe("暂无事件。");

    fake.api.getNativeDiagnostics.mockResolvedValue({
      platform: "macos",
      appDataDir: "/data",
      displayCount: 2,
      checks: [
        { name: "screen", status: "ok", detail: "可以截图" },
        { name: "ocr", status: "error", detail: "缺少语言包" },
      ],
    });
    await user.click(within(drawer).getByRole("button", { name: "刷新诊断" }));
    expect(within(drawer).getByText("2 个显示器")).toBeInTheDocument();
    expect(within(drawer).getByText("缺少语言包").closest(".diagnostic-check")).toHaveClass(
      "diagnostic-error",
    );
    await user.click(within(drawer).getByRole("button", { name: "本机能力" }));
    await user.click(within(drawer).getByRole("button", { name: "权限" }));
    expect(drawer.querySelector(".activity-log")?.textContent).toMatch(
      /权限状态：屏幕录制已授权，辅助功能已授权\n.*本机能力正常：1\.1\.0 · macos\n.*诊断完成：screen:ok，ocr:error$/,
    );

    await user.click(within(drawer).getByRole("button", { name: "隐藏活动记录" }));
    expect(drawer.querySelector(".activity-log")).toBeNull();
  });

  it("requests a granted permission again without opening a pane", async () => {
    const drawer = await openDrawer("诊断与权限");
    await user.click(within(drawer).getAllByRole("button", { name: "已授权" })[0]);
    expect(fake.api.requestPermission).toHaveBeenCalledWith("screenRecording");
    expect(fake.api.openPermissionSettings).not.toHaveBeenCalled();
    expect(messages(store.getState().log)[0]).toBe("屏幕录制请求结果：已授权");
  });

  it("closes on its close button and on Escape", async () => {
    const drawer = await openDrawer("诊断与权限");
    await user.click(within(drawer).getByRole("button", { name: "关闭" }));
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "设置" }));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });
});
