import { ClipboardCopy, Download, ExternalLink, FileText, RefreshCw } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { BackendApiType as BackendApi } from "../backend/backendApi";
import type { TaskRecord } from "../backend/types";
import { Button } from "../components/Button";
import {
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
} from "../components/Select";

export type ExportFormat = "txt" | "markdown" | "json";

// The output is read in pieces: a small first one that shows at once, then pieces of about this
// many bytes as the reader scrolls towards the end of what is shown.
export const FIRST_CHUNK_BYTES = 64 * 1024;
export const OUTPUT_CHUNK_BYTES = 256 * 1024;
// How close to the end of the shown text, in screens, the next piece is asked for.
const READ_AHEAD_SCREENS = 2;
type ResultAction = "copy" | "open" | "export";

export interface ResultWorkspaceProps {
  api: BackendApi;
  task: TaskRecord | null;
  onRefresh: () => Promise<void> | void;
}

// The text form of a failure: a rejected command's text as it is, an Error as "Error: message".
function failureText(error: unknown): string {
  return String(error);
}

function readPercent(preview: OutputPreview): number {
  return Math.floor((100 * preview.nextOffset) / Math.max(1, preview.size));
}

export function taskTitle(task: TaskRecord): string {
  return task.appLabel ? task.appLabel : "未命名采集";
}

export function ResultWorkspace({ api, task, onRefresh }: ResultWorkspaceProps) {
  if (!task) return <ResultEmpty />;
  return <TaskResult api={api} task={task} onRefresh={onRefresh} />;
}

function ResultEmpty() {
  return (
    <div className="result-empty">
      <FileText size={30} strokeWidth={1.25} aria-hidden="true" />
      <h2>让长内容，成为可用的文本。</h2>
      <p>
        选择聊天或网页的可滚动区域。采集结束后，
        <br />
        在这里查看结果，复制或导出到本机。
      </p>
      <div className="format-labels">
        <span>TXT</span>
        <span>Markdown</span>
        <span>JSON</span>
      </div>
    </div>
  );
}

// The pieces of the output read so far, where the next one starts and the file's size.
interface OutputPreview {
  taskId: number;
  chunks: string[];
  nextOffset: number;
  size: number;
}

interface TaskResultProps {
  api: BackendApi;
  task: TaskRecord;
  onRefresh: () => Promise<void> | void;
}

function TaskResult({ api, task, onRefresh }: TaskResultProps) {
  const [outputPreview, setOutputPreview] = useState<OutputPreview | null>(null);
  const [readError, setReadError] = useState("");
  const [reading, setReading] = useState(true);
  const [readAttempt, setReadAttempt] = useState(0);
  const [exportFormat, setExportFormat] = useState<ExportFormat>("markdown");
  const [pendingAction, setPendingAction] = useState<ResultAction | null>(null);
  const [actionNotice, setActionNotice] = useState("");
  const pendingRef = useRef<ResultAction | null>(null);

  const taskId = task.id;
  // A new task id, status or output path, or a retry, starts a fresh read.
  const readKey = `${taskId}\n${task.status}\n${task.outputPath}\n${readAttempt}`;
  const [seenReadKey, setSeenReadKey] = useState(readKey);
  if (readKey !== seenReadKey) {
    setSeenReadKey(readKey);
    setReadError("");
    setActionNotice("");
    setOutputPreview(null);
    setReading(true);
  }

  // The read under way: its key, so that a piece of an older read is dropped, and whether a
  // further piece is being read.
  const readRef = useRef({ key: readKey, more: false });

  useEffect(() => {
    // a read that ends after a newer one started, or after the view is gone, is dropped
    let current = true;
    readRef.current = { key: readKey, more: false };
    api.readTaskOutputRange(taskId, 0, FIRST_CHUNK_BYTES).then(
      (piece) => {
        if (!current) return;
        setOutputPreview({
          taskId,
          chunks: [piece.text],
          nextOffset: piece.nextOffset,
          size: piece.size,
        });
        setReadError("");
        setReading(false);
      },
      (error: unknown) => {
        if (!current) return;
        setReadError(failureText(error));
        setReading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [api, taskId, readKey]);

  const documentRef = useRef<HTMLDivElement>(null);

  // The next piece, once the shown text's end is near; one at a time.
  const readMore = () => {
    const doc = documentRef.current;
    const shown = outputPreview;
    const read = readRef.current;
    if (!doc || !shown || shown.taskId !== taskId || read.more) return;
    if (shown.nextOffset >= shown.size) return;
    const left = doc.scrollHeight - doc.scrollTop - doc.clientHeight;
    if (left > READ_AHEAD_SCREENS * doc.clientHeight) return;
    const key = read.key;
    read.more = true;
    api.readTaskOutputRange(taskId, shown.nextOffset, OUTPUT_CHUNK_BYTES).then(
      (piece) => {
        if (readRef.current.key !== key) return;
        readRef.current.more = false;
        setOutputPreview((before) =>
          before && before.taskId === taskId && before.nextOffset === shown.nextOffset
            ? {
                taskId,
                chunks: [...before.chunks, piece.text],
                nextOffset: piece.nextOffset,
                size: piece.size,
              }
            : before,
        );
      },
      (error: unknown) => {
        if (readRef.current.key !== key) return;
        readRef.current.more = false;
        setReadError(failureText(error));
      },
    );
  };

  // A short first piece of a long file may not fill the view: read on until it does.
  useEffect(() => {
    readMore();
  });

  const runAction = async (kind: ResultAction) => {
    if (pendingRef.current !== null) return;
    pendingRef.current = kind;
    setPendingAction(kind);
    setActionNotice("");
    try {
      if (kind === "copy") {
        const copied = await api.copyTaskOutput(taskId);
        setActionNotice(`已复制 ${copied.copied} 个字符`);
      } else if (kind === "open") {
        const opened = await api.openTaskOutput(taskId);
        if (!opened.ok) throw new Error(opened.error || "无法打开文件");
        setActionNotice("已在默认应用中打开文件");
      } else {
        const exported = await api.reExportTask(taskId, exportFormat);
        setActionNotice(`已导出 ${exported.lineCount} 行：${exported.outputPath}`);
        await onRefresh();
      }
    } catch (error) {
      setActionNotice(`操作失败：${failureText(error)}`);
    } finally {
      pendingRef.current = null;
      setPendingAction(null);
    }
  };

  const locked = pendingAction !== null;
  const preview = outputPreview && outputPreview.taskId === taskId ? outputPreview : null;

  return (
    <section className="result-workspace" aria-label="采集结果">
      <div className="result-header">
        <div>
          <span className="section-kicker">采集结果</span>
          <h1>{taskTitle(task)}</h1>
          <p>{`${task.lineCount} 行文本 · ${new Date(task.createdAt).toLocaleString("zh-CN")}`}</p>
        </div>
        <div className="result-tools">
          <Button
            variant="outline"
            onClick={() => void runAction("copy")}
            disabled={locked}
            loading={pendingAction === "copy"}
          >
            <ClipboardCopy size={16} />
            复制全文
          </Button>
          <Button
            variant="ghost"
            size="icon"
            aria-label="打开输出文件"
            title="打开输出文件"
            onClick={() => void runAction("open")}
            disabled={locked}
            loading={pendingAction === "open"}
          >
            <ExternalLink size={16} />
          </Button>
        </div>
      </div>

      {task.errorMessage ? (
        <div className="result-error" role="alert">
          {task.errorMessage}
        </div>
      ) : null}

      <div
        className="result-document"
        tabIndex={0}
        aria-label="识别文本预览"
        ref={documentRef}
        onScroll={readMore}
      >
        {readError ? (
          <div className="result-read-error">
            <p role="alert">{`无法读取结果：${readError}`}</p>
            <Button
              variant="outline"
              onClick={() => {
                setReading(true);
                setReadAttempt((n) => n + 1);
              }}
              loading={reading}
            >
              <RefreshCw size={16} />
              重试
            </Button>
          </div>
        ) : preview ? (
          preview.size > 0 ? (
            <>
              <div className="result-text">
                {/* a block per piece: a piece added is laid out alone */}
                {preview.chunks.map((chunk, i) => (
                  <div key={i}>{chunk}</div>
                ))}
              </div>
              {preview.nextOffset < preview.size ? (
                <p className="result-more" role="status">
                  {`正在读取其余内容…（${readPercent(preview)}%）`}
                </p>
              ) : null}
            </>
          ) : (
            <p>本次采集没有识别到文本。请检查区域与识别语言后重试。</p>
          )
        ) : (
          <p role="status">正在读取本机文件…</p>
        )}
      </div>

      <div className="result-export">
        <div className="result-export-info">
          <FileText size={15} aria-hidden="true" />
          <div>
            <strong>文件保存在本机</strong>
            <small>请校对 OCR 识别结果</small>
          </div>
        </div>
        <div className="result-export-controls">
          <Select
            value={exportFormat}
            onValueChange={(value) => setExportFormat(value as ExportFormat)}
            disabled={locked}
          >
            <SelectTrigger aria-label="导出格式">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              <SelectItem value="txt">TXT</SelectItem>
              <SelectItem value="markdown">Markdown</SelectItem>
              <SelectItem value="json">JSON</SelectItem>
            </SelectContent>
          </Select>
          <Button
            onClick={() => void runAction("export")}
            disabled={locked}
            loading={pendingAction === "export"}
          >
            <Download size={16} />
            导出文件
          </Button>
        </div>
      </div>

      {actionNotice ? (
        <p className="action-notice" role="status">
          {actionNotice}
        </p>
      ) : null}
    </section>
  );
}
