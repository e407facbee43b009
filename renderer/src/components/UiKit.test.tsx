import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { BrandLogo } from "./BrandLogo";
import { Button } from "./Button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "./Dialog";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "./Select";
import { Separator } from "./Separator";

beforeAll(() => {
  // jsdom lacks what the select's pointer handling and scrolling call.
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => {};
  Element.prototype.scrollIntoView ??= () => {};
});

describe("Button", () => {
  it("while loading is disabled and busy, keeps its label and shows a spinner", () => {
    const onClick = vi.fn();
    render(
      <Button loading onClick={onClick}>
        开始采集
      </Button>,
    );
    const button = screen.getByRole("button", { name: "开始采集" });
    expect(button).toBeDisabled();
    expect(button).toHaveAttribute("aria-busy", "true");
    expect(button).toHaveClass("ui-button-primary", "is-loading");
    expect(button.querySelector(".ui-button-label")).toHaveTextContent("开始采集");
    expect(button.querySelector(".ui-button-spinner")).not.toBeNull();
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
  });

  it.each([
    ["outline", "sm", ["ui-button-outline", "ui-button-sm"]],
    ["ghost", "icon", ["ui-button-ghost", "ui-button-icon"]],
  ] as const)("variant %s size %s", (variant, size, classes) => {
    render(
      <Button variant={variant} size={size}>
        x
      </Button>,
    );
    const button = screen.getByRole("button");
    expect(button).toHaveClass(...classes);
    expect(button).toHaveAttribute("data-slot", "button");
    expect(button).not.toHaveAttribute("aria-busy");
  });
});

function DrawerHarness({ onOpenChange }: { onOpenChange?: (open: boolean) => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>打开设置</button>
      <Dialog
        open={open}
        onOpenChange={(next) => {
          onOpenChange?.(next);
          setOpen(next);
        }}
      >
        <DialogContent className="ui-drawer">
          <DialogTitle>设置</DialogTitle>
          <DialogDescription>采集参数</DialogDescription>
          <input aria-label="name" />
        </DialogContent>
      </Dialog>
    </>
  );
}

describe("Dialog", () => {
  it("keeps the focus inside, closes on Escape and gives the focus back", async () => {
    const user = userEvent.setup();
    render(<DrawerHarness />);
    const opener = screen.getByRole("button", { name: "打开设置" });
    await user.click(opener);
    const dialog = screen.getByRole("dialog", { name: "设置" });
    expect(dialog).toHaveClass("ui-dialog-content", "ui-drawer");
    expect(dialog).toHaveAccessibleDescription("采集参数");
    for (let i = 0; i < 4; i++) {
      await user.tab();
      expect(dialog.contains(document.activeElement)).toBe(true);
    }
    expect(screen.getByRole("button", { name: "关闭" })).toHaveClass("ui-dialog-close");
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(opener).toHaveFocus());
  });

  it("closes on a primary click on the backdrop but not on a right or middle click", async () => {
    const onOpenChange = vi.fn();
    const user = userEvent.setup();
    render(<DrawerHarness onOpenChange={onOpenChange} />);
    await user.click(screen.getByRole("button", { name: "打开设置" }));
    const backdrop = document.querySelector(".ui-dialog-overlay") as HTMLElement;
    for (const keys of ["[MouseRight]", "[MouseMiddle]"]) {
      await user.pointer({ keys, target: backdrop });
      expect(screen.getByRole("dialog")).toBeInTheDocument();
    }
    expect(onOpenChange).not.toHaveBeenCalled();
    await user.click(backdrop);
    expect(onOpenChange).toHaveBeenLastCalledWith(false);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("the close button closes it", async () => {
    const user = userEvent.setup();
    render(<DrawerHarness />);
    await user.click(screen.getByRole("button", { name: "打开设置" }));
    await user.click(screen.getByRole("button", { name: "关闭" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("Select", () => {
  it("lists the options in a floating list and reports the chosen one", async () => {
    const onValueChange = vi.fn();
    const user = userEvent.setup();
    render(
      <Select value="up" onValueChange={onValueChange}>
        <SelectTrigger aria-label="方向">
          <SelectValue placeholder="选择方向" />
        </SelectTrigger>
        <SelectContent>
          <SelectItem value="up">向上</SelectItem>
          <SelectItem value="down">向下</SelectItem>
        </SelectContent>
      </Select>,
    );
    const trigger = screen.getByRole("combobox", { name: "方向" });
    expect(trigger).toHaveClass("ui-select-trigger");
    expect(trigger).toHaveTextContent("向上");
    await user.click(trigger);
    const list = await screen.findByRole("listbox");
    expect(list.closest(".ui-select-content")).not.toBeNull();
    expect(screen.getByRole("option", { name: "向上" })).toHaveAttribute("data-state", "checked");
    await user.click(screen.getByRole("option", { name: "向下" }));
    expect(onValueChange).toHaveBeenCalledWith("down");
  });
});

describe("Separator and BrandLogo", () => {
  it("a separator is decorative by default", () => {
    const { container } = render(<Separator />);
    const el = container.firstElementChild as HTMLElement;
    expect(el).toHaveClass("ui-separator");
    expect(el).toHaveAttribute("role", "none");
    expect(el).toHaveAttribute("data-orientation", "horizontal");
  });

  it("the logo holds two folds, the lower turned about the centre", () => {
    const { container } = render(<BrandLogo width={34} height={34} alt="" />);
    const svg = container.querySelector("svg")!;
    expect(svg).toHaveAttribute("viewBox", "0 0 100 100");
    expect(svg).toHaveAttribute("aria-hidden", "true");
    expect(svg.querySelector("title")?.textContent).toBe("BrindleMoss · Fold");
    const top = svg.querySelector("g.fold-top polygon")!;
    const bottom = svg.querySelector("g.fold-bottom polygon")!;
    expect(bottom.getAttribute("points")).toBe(top.getAttribute("points"));
    expect(bottom).toHaveAttribute("transform", "rotate(180 50 50)");
  });
});
