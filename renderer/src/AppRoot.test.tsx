import { describe, expect, it } from "vitest";
import { viewFromSearch } from "./AppRoot";

describe("viewFromSearch", () => {
  it.each([
    ["?view=region-toolbar&session=abc", "region-toolbar"],
    ["?view=overlay&session=abc&index=0", "overlay"],
    ["?view=demo", "demo"],
    ["?view=settings", "main"],
    ["", "main"],
  ])("%s shows %s", (search, view) => {
    expect(viewFromSearch(search)).toBe(view);
  });
});
