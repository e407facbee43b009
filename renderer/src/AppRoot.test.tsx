import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AppRoot, viewFromSearch } from "./AppRoot";

describe("AppRoot", () => {
  it.each([
    ["?view=region-toolbar&session=abc", "region-toolbar"],
    ["?view=overlay&session=abc&index=0", "overlay"],
    ["?view=demo", "demo"],
    ["?view=settings", "main"],
    ["", "main"],
  ])("%s shows %s", (search, view) => {
    expect(viewFromSearch(search)).toBe(view);
  });

  it.each([
    ["?view=region-toolbar&session=abc", "main.region-preparation"],
    ["?view=overlay&session=abc", "main.overlay-root"],
    ["?view=demo", "main.demo-target"],
  ])("renders %s as %s", (search, selector) => {
    const { container } = render(<AppRoot search={search} />);
    expect(container.querySelector(selector)).not.toBeNull();
  });

  it("renders the demo conversation for view=demo", () => {
    render(<AppRoot search="?view=demo" />);
    expect(screen.getByText("BrindleMoss 示例对话")).toBeInTheDocument();
  });
});
