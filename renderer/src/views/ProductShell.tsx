import { Crosshair, Settings, Terminal, X } from "lucide-react";
import type { TaskRecord } from "../backend/types";
import { errorText } from "../backend/errorText";
import { Badge } from "../components/Badge";
import { BrandLogo } from "../components/BrandLogo";
import { Button } from "../components/Button";
import { Separator } from "../components/Separator";
import { CapturePage } from "./CapturePage";
import type { MainWindowController } from "./mainWindow";
import { HistoryList } from "./HistoryList";
import { ResultWorkspace } from "./ResultWorkspace";
import { ToolDrawer } from "./ToolDrawer";
import { useMainWindow } from "./useMainWindow";

export function shownTask(tasks: TaskRecord[], selectedTaskId: number | null): TaskRecord | null {
  return tasks.find((t) => t.id === selectedTaskId) ?? tasks[0] ?? null;
}

export interface ProductShellProps {
  controller: MainWindowController;
}

export function ProductShell({ controller }: ProductShellProps) {
  const view = useMainWindow(controller);
  const { state, store, derived } = view;
  const onResult = state.currentPage === "result";
  const task = shownTask(store.tasks, state.selectedTaskId);

  const refresh = async () => {
    try {
      await controller.reloadAll();
    } catch (error) {
      controller.setState({ bannerText: errorText(error) });
    }
  };

  return (
    <>
      <main className={state.platformName === "macos" ? "product-shell is-macos" : "product-shell"}>
        <aside className="workspace-sidebar" aria-label="任务导航">
          <div className="app-brand">
            <BrandLogo className="app-brand-logo" width={34} height={34} alt="" />
            <div>
              <strong>BrindleMoss</strong>
              <small>本地文字采集 · 1.1.0</small>
            </div>
          </div>
          <Button
            variant="outline"
            className={onResult ? "new-capture" : "new-capture is-selected"}
            onClick={() => controller.setState({ currentPage: "capture" })}
          >
            <Crosshair size={16} />
            <span>{derived.capturing ? "查看当前采集" : "新建采集"}</span>
            <span aria-hidden="true">＋</span>
          </Button>
          <div className="history-label">
            {"采集记录 "}
            <Badge variant="secondary">{store.tasks.length}</Badge>
          </div>
          <HistoryList
            tasks={store.tasks}
            selectedId={onResult && task !== null ? task.id : null}
            onPick={(id) => controller.setState({ selectedTaskId: id, currentPage: "result" })}
          />
          <Separator />
          <div className="sidebar-bottom">
            <Button
              variant="ghost"
              className="sidebar-link"
              onClick={() => controller.setState({ drawerMode: "settings" })}
            >
              <Settings size={16} />
              设置
            </Button>
            <Button
              variant="ghost"
              className="sidebar-link"
              onClick={() => controller.setState({ drawerMode: "diagnostics" })}
            >
              <Terminal size={16} />
              诊断与权限
            </Button>
          </div>
        </aside>

        <div
          className={onResult ? "workspace-main is-result-view" : "workspace-main is-capture-view"}
        >
          <header className="workspace-topbar">
            <span>{onResult ? "工作台 / 采集结果" : "工作台 / 新建采集"}</span>
            <span className="local-status">
              <span
                className={derived.capturing ? "status-dot status-running" : "status-dot"}
                aria-hidden="true"
              />
              <span className="local-status-text">
                {derived.capturing ? "采集进行中" : derived.platformTexts.eyebrow}
              </span>
            </span>
          </header>
          {state.bannerText ? (
            <div className="result-error" role="alert">
              <span>{state.bannerText}</span>
              <Button
                variant="ghost"
                size="icon"
                aria-label="关闭提示"
                onClick={() => controller.setState({ bannerText: "" })}
              >
                <X size={16} />
              </Button>
            </div>
          ) : null}
          {onResult ? (
            <ResultWorkspace
              key={task ? task.id : "none"}
              api={controller.api}
              task={task}
              onRefresh={refresh}
            />
          ) : (
            <CapturePage controller={controller} view={view} />
          )}
        </div>
      </main>
      <ToolDrawer controller={controller} view={view} />
    </>
  );
}
