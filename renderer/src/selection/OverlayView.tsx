import { useCallback, useEffect, useRef, useState } from "react";
import type { PointerEvent as ReactPointerEvent } from "react";
import { pagePlatform } from "../backend/pagePlatform";
import { Button } from "../components/Button";
import {
  actionBarPosition,
  clampPointToScreen,
  cutoutShadow,
  isUsableRect,
  nudgeRect,
  rectFromPoints,
  sizeLabel,
  sizeLabelTop,
  type Point,
} from "./overlayGeometry";
import {
  activeSelectionEvent,
  selectionChannelPrefix,
  type Rect,
  type SelectionScreen,
} from "./selectionTypes";
import { useWindowKeyDown } from "./useWindowKeyDown";

export const overlayHintText = "拖拽框选 · Enter 确认 · 切换应用可继续准备 · Esc 取消";

/** The screen from the URL key `screen`; the window itself when that is missing or broken. */
export function parseSelectionScreen(text: string | null): SelectionScreen {
  try {
    const value = JSON.parse(text ?? "") as Partial<SelectionScreen>;
    if (
      typeof value.index === "number" &&
      typeof value.width === "number" &&
      typeof value.height === "number" &&
      typeof value.scale === "number"
    ) {
      return value as SelectionScreen;
    }
  } catch {
    // fall through
  }
  return {
    index: -1,
    displayId: "",
    physicalX: 0,
    physicalY: 0,
    physicalWidth: window.innerWidth,
    physicalHeight: window.innerHeight,
    width: window.innerWidth,
    height: window.innerHeight,
    scale: 1,
  };
}

function useOverlayClass() {
  useEffect(() => {
    const targets = [document.documentElement, document.body];
    for (const el of targets) el.classList.add("is-overlay-view");
    return () => {
      for (const el of targets) el.classList.remove("is-overlay-view");
    };
  }, []);
}

/** The page of one display's selection overlay. */
export function OverlayView({ search = window.location.search }: { search?: string }) {
  const [params] = useState(() => new URLSearchParams(search));
  const [screen] = useState(() => parseSelectionScreen(params.get("screen")));
  const channel = `${selectionChannelPrefix}${params.get("session") ?? ""}`;

  const [anchor, setAnchorState] = useState<Point | null>(null);
  const [current, setCurrent] = useState<Point | null>(null);
  const [committed, setCommittedState] = useState<Rect | null>(null);
  const anchorRef = useRef<Point | null>(null);
  const committedRef = useRef<Rect | null>(null);

  const setAnchor = (point: Point | null) => {
    anchorRef.current = point;
    setAnchorState(point);
  };
  const setCommitted = useCallback((rect: Rect | null) => {
    committedRef.current = rect;
    setCommittedState(rect);
  }, []);

  const send = useCallback(
    (action: string, rect?: Rect) => {
      const message = rect
        ? { action, index: screen.index, ...rect }
        : { action, index: screen.index };
      try {
        pagePlatform()
          .emit(channel, message)
          .catch(() => {});
      } catch {
        // not reported: the session keeps what it had
      }
    },
    [channel, screen.index],
  );

  useOverlayClass();

  useEffect(() => {
    let active = true;
    let remove: (() => void) | null = null;
    try {
      pagePlatform()
        .listen<{ index: number }>(activeSelectionEvent, (payload) => {
          if (payload?.index !== screen.index) setCommitted(null);
        })
        .then(
          (unlisten) => (active ? (remove = unlisten) : unlisten()),
          () => {},
        );
    } catch {
      // no framework
    }
    return () => {
      active = false;
      remove?.();
    };
  }, [screen.index, setCommitted]);

  const dropDrag = useCallback(() => {
    anchorRef.current = null;
    setAnchorState(null);
    setCurrent(null);
  }, []);

  useWindowKeyDown(
    useCallback(
      (event: KeyboardEvent) => {
        if (event.key === "Escape") {
          event.preventDefault();
          send("cancel");
        } else if (event.key === "Enter") {
          event.preventDefault();
          send("confirm");
        } else if (event.key.startsWith("Arrow")) {
          const rect = committedRef.current;
          if (anchorRef.current || !rect) return;
          event.preventDefault();
          const next = nudgeRect(rect, event, screen);
          setCommitted(next);
          send("select", next);
        }
      },
      [screen, send, setCommitted],
    ),
  );

  useEffect(() => {
    window.addEventListener("blur", dropDrag);
    return () => window.removeEventListener("blur", dropDrag);
  }, [dropDrag]);

  const onPointerDown = (event: ReactPointerEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    const point = clampPointToScreen(event, screen);
    setAnchor(point);
    setCurrent(point);
  };

  const onPointerMove = (event: ReactPointerEvent<HTMLElement>) => {
    if (!anchorRef.current) return;
    setCurrent(clampPointToScreen(event, screen));
  };

  const onPointerUp = (event: ReactPointerEvent<HTMLElement>) => {
    const start = anchorRef.current;
    if (!start) return;
    event.currentTarget.releasePointerCapture?.(event.pointerId);
    const rect = rectFromPoints(start, clampPointToScreen(event, screen));
    if (isUsableRect(rect)) {
      setCommitted(rect);
      send("select", rect);
    } else {
      setCommitted(null);
      send("clear");
    }
    dropDrag();
  };

  const dragging = anchor !== null;
  const shown = dragging && current ? rectFromPoints(anchor, current) : committed;
  const bar = shown ? actionBarPosition(shown, window.innerWidth, window.innerHeight) : null;

  return (
    <main
      className="overlay-root"
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={dropDrag}
      onContextMenu={(event) => {
        event.preventDefault();
        send("cancel");
      }}
    >
      {shown ? null : <div className="overlay-scrim" />}
      <div className="overlay-hint">{overlayHintText}</div>
      {shown ? (
        <div
          className="selection-cutout"
          style={{
            left: shown.x,
            top: shown.y,
            width: shown.width,
            height: shown.height,
            boxShadow: cutoutShadow,
          }}
        >
          <div
            className="selection-size"
            style={{ top: sizeLabelTop(shown, dragging ? null : bar) }}
          >
            {sizeLabel(shown, screen.scale)}
          </div>
        </div>
      ) : null}
      {shown && bar && !dragging ? (
        <div
          className="selection-actions"
          style={{ left: bar.left, top: bar.top }}
          onPointerDown={(event) => event.stopPropagation()}
        >
          <Button size="sm" disabled={!isUsableRect(shown)} onClick={() => send("confirm")}>
            确认
          </Button>
          <Button
            size="sm"
            variant="outline"
            onClick={() => {
              setCommitted(null);
              send("clear");
            }}
          >
            重选
          </Button>
          <Button size="sm" variant="outline" onClick={() => send("prepare")}>
            操作应用
          </Button>
          <span className="selection-kbd">方向键微调 · Cmd+方向键调大小</span>
        </div>
      ) : null}
    </main>
  );
}
