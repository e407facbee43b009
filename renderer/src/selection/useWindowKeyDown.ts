import { useLayoutEffect } from "react";

/**
 * Listens to key-down anywhere in the window. The listener is added in the commit that first
 * puts the view on the page, not in a later task, so a key pressed as soon as the view can be
 * seen already reaches it.
 */
export function useWindowKeyDown(onKeyDown: (event: KeyboardEvent) => void): void {
  useLayoutEffect(() => {
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [onKeyDown]);
}
