import { Crosshair, ScrollText, Settings, Terminal, X } from "lucide-react";
import type { TaskRecord } from "../backend/types";
import { errorText } from "../backend/errorText";
import { Badge } from "../components/Badge";
import { BrandLogo } from "../components/BrandLogo";
import { Button } from "../components/Button";
import { Separator } from "../components/Separator";
import { CapturePage } from "./CapturePage";
import type { MainWindowController } from "./mainWindow";
import { captureStatusLabel } from "./platformTexts";
import { ResultWorkspace, taskTitle } from "./ResultWorkspace";
import { ToolDrawer } from "./ToolDrawer";
import { useMainWindow } from "./useMainWindow";

export function shownTask(tasks: TaskRecord[], selectedTaskId: number | null): TaskRecord | null {
  return tasks.find((t) => t.id === selectedTaskId) ?? tasks[0] ?? null;
}

// The date, the line count and the status, each kept whole on a line of its own when the row
// is too narrow for all three.
function TaskDetails({ task }: { task: TaskRecord }) {
  const date = new Date(task.createdAt).toLocaleDateString("zh-CN");
  return (
    <small className="history-item-details">
      <span>{date} ·</span> <span>{task.lineCount} 行 ·</span>{" "}
      <span>{captureStatusLabel(task.status)}</span>
    </small>
  );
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
          <nav className="history-list" aria-label="历史记录">
            {store.tasks.length === 0 ? (
              <p className="history-empty">完成的采集会保存在这里</p>
            ) : (
              store.tasks.map((item) => {
                const selected = onResult && task !== null && item.id === task.id;
                return (
                  <Button
                    key={item.id}
                    variant="ghost"
                    className={selected ? "history-item is-selected" : "history-item"}
                    aria-current={selected ? "page" : undefined}
                    onClick={() =>
                      controller.setState({ selectedTaskId: item.id, currentPage: "result" })
                    }
                  >
                    <ScrollText size={16} />
                    <span className="history-item-text">
                      <strong className="history-item-name">{taskTitle(item)}</strong>
                      <TaskDetails task={item} />
                    </span>
                  </Button>
                );
              })
            )}
          </nav>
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
