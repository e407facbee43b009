// The sidebar's task list: one tab stop for the whole list, the arrow keys move between rows.
import { ScrollText } from "lucide-react";
import { useRef, useState, type KeyboardEvent } from "react";
import type { TaskRecord } from "../backend/types";
import { Button } from "../components/Button";
import { TaskStatus, taskTitle } from "./ResultWorkspace";

// The day, with the year only when it is not this year's, and the time: tasks of one template
// on one day still read apart.
export function taskTime(createdAt: number, now: Date = new Date()): string {
  const at = new Date(createdAt);
  const sameYear = at.getFullYear() === now.getFullYear();
  const day = at.toLocaleDateString(
    "zh-CN",
    sameYear ? { month: "numeric", day: "numeric" } : undefined,
  );
  const time = at.toLocaleTimeString("zh-CN", {
    hour: "2-digit",
    minute: "2-digit",
    hour12: false,
  });
  return `${day} ${time}`;
}

function TaskDetails({ task }: { task: TaskRecord }) {
  return (
    <small className="history-item-details">
      <span>{taskTime(task.createdAt)} ·</span> <span>{task.lineCount} 行</span>
    </small>
  );
}

export interface HistoryListProps {
  tasks: TaskRecord[];
  // the task marked as shown, or null on the capture page
  selectedId: number | null;
  onPick: (id: number) => void;
}

const moves: Record<string, (at: number, last: number) => number> = {
  ArrowDown: (at, last) => Math.min(last, at + 1),
  ArrowUp: (at) => Math.max(0, at - 1),
  Home: () => 0,
  End: (_at, last) => last,
  PageDown: (at, last) => Math.min(last, at + 10),
  PageUp: (at) => Math.max(0, at - 10),
};

export function HistoryList({ tasks, selectedId, onPick }: HistoryListProps) {
  const [focusId, setFocusId] = useState<number | null>(null);
  const list = useRef<HTMLElement>(null);

  // the row that takes the tab stop: the last focused one, else the shown task, else the first
  const stop =
    tasks.find((t) => t.id === focusId)?.id ??
    tasks.find((t) => t.id === selectedId)?.id ??
    tasks[0]?.id;

  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    const move = moves[event.key];
    if (!move || event.altKey || event.ctrlKey || event.metaKey || tasks.length === 0) return;
    const at = Math.max(
      0,
      tasks.findIndex((t) => t.id === stop),
    );
    const next = tasks[move(at, tasks.length - 1)];
    event.preventDefault();
    setFocusId(next.id);
    list.current?.querySelector<HTMLElement>(`[data-task-id="${next.id}"]`)?.focus();
  };

  if (tasks.length === 0) {
    return (
      <nav className="history-list" aria-label="历史记录">
        <p className="history-empty">完成的采集会保存在这里</p>
      </nav>
    );
  }
  return (
    <nav className="history-list" aria-label="历史记录" onKeyDown={onKeyDown} ref={list}>
      {tasks.map((item) => {
        const selected = item.id === selectedId;
        return (
          <Button
            key={item.id}
            data-task-id={item.id}
            variant="ghost"
            className={`history-item status-${item.status}${selected ? " is-selected" : ""}`}
            aria-current={selected ? "page" : undefined}
            tabIndex={item.id === stop ? 0 : -1}
            onFocus={() => setFocusId(item.id)}
            onClick={() => {
              // a click does not focus a button in every web view
              setFocusId(item.id);
              onPick(item.id);
            }}
          >
            <ScrollText size={16} />
            <span className="history-item-text">
              <span className="history-item-head">
                <strong className="history-item-name">{taskTitle(item)}</strong>
                <TaskStatus status={item.status} />
              </span>
              <TaskDetails task={item} />
            </span>
          </Button>
        );
      })}
    </nav>
  );
}
