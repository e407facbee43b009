import { useCallback, useState } from "react";
import { pagePlatform } from "../backend/pagePlatform";
import { Button } from "../components/Button";
import { selectionChannelPrefix } from "./selectionTypes";
import { useWindowKeyDown } from "./useWindowKeyDown";

export const toolbarFailureText = "操作失败，请关闭此窗口后重试。";

/** The page of the selection toolbar window. */
export function RegionToolbarView({ search = window.location.search }: { search?: string }) {
  const [session] = useState(() => new URLSearchParams(search).get("session") ?? "");
  const [alert, setAlert] = useState("");

  const send = useCallback(
    (action: "begin" | "cancel") => {
      const fail = () => setAlert(toolbarFailureText);
      try {
        pagePlatform().emit(`${selectionChannelPrefix}${session}`, { action }).catch(fail);
      } catch {
        fail();
      }
    },
    [session],
  );

  useWindowKeyDown(
    useCallback(
      (event: KeyboardEvent) => {
        if (event.key === "Escape") send("cancel");
      },
      [send],
    ),
  );

  return (
    <main className="region-preparation">
      <p>先切换到微信，打开需要采集的聊天，再开始框选。</p>
      <div className="region-preparation-actions">
        <Button size="sm" onClick={() => send("begin")}>
          开始框选
        </Button>
        <Button size="sm" variant="outline" onClick={() => send("cancel")}>
          取消
        </Button>
      </div>
      {alert ? <p role="alert">{alert}</p> : null}
    </main>
  );
}
