import {
  Crosshair,
  ExternalLink,
  Pause,
  Play,
  RefreshCw,
  ShieldAlert,
  Square,
  TriangleAlert,
} from "lucide-react";
import type { CaptureProgress } from "../backend/types";
import { Button } from "../components/Button";
import { Label } from "../components/Label";
import {
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
} from "../components/Select";
import type { MainWindowController } from "./mainWindow";
import { PermissionRow } from "./PermissionRow";
import { PresetSelect } from "./PresetSelect";
import { captureStatusLabel } from "./platformTexts";
import type { MainWindowView } from "./useMainWindow";

const previewCaption =
  "上面就是你框选的区域。5 秒后将自动开始滚动采集，现在就可以切换到目标应用，无需其他操作；结束后回到 BrindleMoss 点击「结束采集」。";

export interface CaptureMeterProps {
  progress: CaptureProgress | null;
  countdown: number;
}

export function CaptureMeter({ progress, countdown }: CaptureMeterProps) {
  const status = progress ? progress.status : "idle";
  return (
    <div className="capture-meter">
      <div className="capture-meter-head">
        <span className={`status-dot status-${status}`} aria-hidden="true" />
        <strong>{countdown > 0 ? `${countdown} 秒后开始` : captureStatusLabel(status)}</strong>
        <small>
          {progress
            ? `${progress.frameCount} 帧 · ${progress.lineCount} 行 · ${progress.dedupCount} 条重复`
            : "权限和区域就绪后即可开始"}
        </small>
      </div>
      {progress && progress.message ? <p>{progress.message}</p> : null}
    </div>
  );
}

export interface CapturePageProps {
  controller: MainWindowController;
  view: MainWindowView;
}

export function CapturePage({ controller, view }: CapturePageProps) {
  const { state, store, derived } = view;
  const texts = derived.platformTexts;
  const busy = state.busyAction !== null;
  const capturing = derived.capturing;
  const region = state.captureRegion;
  const permissions = store.permissions;
  const control = state.controlAction;
  const counting = state.countdown > 0;

  const chooseDirection = (direction: string) => {
    controller.setState({ direction });
    controller.saveCurrentSettings({ direction });
  };

  return (
    <div className="capture-page">
      <div className="page-heading">
        <span className="section-kicker">从屏幕，到文本</span>
        <h1>{capturing ? "正在采集你的内容" : "开始一次新采集"}</h1>
        <p>
          {capturing
            ? "保持目标窗口可见，避免移动或遮挡选中的区域。"
            : "框选可滚动的聊天或网页，其余交给 BrindleMoss。"}
        </p>
      </div>

      {derived.permissionsReady ? null : (
        <section className="setup-panel" aria-label="权限准备">
          <div className="setup-heading setup-panel-heading">
            <ShieldAlert size={16} aria-hidden="true" />
            <div>
              <h2>先完成本机授权</h2>
              <p>{texts.permissionHelp}</p>
            </div>
          </div>
          <div className="permission-matrix">
            <PermissionRow
              title={texts.capturePermissionLabel}
              value={permissions?.screenRecording}
              actionLabel={texts.captureActionLabel}
              onAction={() => void controller.requestPermissionAction("screenRecording")}
              disabled={busy}
              loading={state.busyAction === "screenRecording"}
            />
            <PermissionRow
              title={texts.inputPermissionLabel}
              value={permissions?.accessibility}
              actionLabel={texts.inputActionLabel}
              onAction={() => void controller.requestPermissionAction("accessibility")}
              disabled={busy}
              loading={state.busyAction === "accessibility"}
            />
          </div>
          <Button
            variant="ghost"
            className="action-link"
            onClick={() => void controller.recheckPermissions(false)}
            disabled={state.permissionRecheckBusy}
            loading={state.permissionRecheckBusy}
          >
            <RefreshCw size={16} />
            重新检查权限
          </Button>
        </section>
      )}

      <section className="capture-config" aria-label="采集配置">
        <div className="capture-target">
          <span className="target-icon" aria-hidden="true">
            <Crosshair size={20} />
          </span>
          <div className="capture-target-text">
            <strong>采集区域</strong>
            {region.width > 0 ? (
              <span>
                {`${region.width} × ${region.height} 像素`}
                <span className="region-coordinate">{`位置 ${region.x}, ${region.y}`}</span>
              </span>
            ) : (
              <span>
                尚未选择区域
                <span className="region-coordinate" />
              </span>
            )}
          </div>
          <Button
            variant="outline"
            onClick={() => void controller.chooseRegion()}
            disabled={busy || capturing}
            loading={state.busyAction === "region"}
          >
            <Crosshair size={16} />
            选择区域
          </Button>
        </div>

        {state.regionPreview ? (
          <figure className="region-preview">
            <img src={state.regionPreview} alt="已选择的采集区域预览" />
            <figcaption>{previewCaption}</figcaption>
          </figure>
        ) : null}

        {capturing ? null : (
          <div className="capture-options">
            <PresetSelect
              label="内容模板"
              presets={store.presets}
              selectedId={state.selectedPresetId}
              controller={controller}
              disabled={busy}
            />
            <Label>
              滚动方向
              <Select value={state.direction} onValueChange={chooseDirection} disabled={busy}>
                <SelectTrigger aria-label="滚动方向">
                  <SelectValue />
                </SelectTrigger>
                <SelectContent>
                  <SelectItem value="up">向上 · 采集历史内容</SelectItem>
                  <SelectItem value="down">向下 · 采集后续内容</SelectItem>
                </SelectContent>
              </Select>
            </Label>
          </div>
        )}

        <CaptureMeter progress={capturing ? store.progress : null} countdown={state.countdown} />

        <div className="capture-footer">
          {!capturing && derived.startBlocker ? (
            <span className="capture-blocker" id="capture-blocker">
              <TriangleAlert size={16} aria-hidden="true" />
              {derived.startBlocker}
            </span>
          ) : (
            <span>
              {capturing
                ? `${derived.templateName ?? "通用模板"} · ${state.direction === "up" ? "向上" : "向下"}采集`
                : "选择区域后 5 秒自动开始滚动采集，可直接切换到目标窗口"}
            </span>
          )}
          <div className="capture-actions">
            {!capturing ? (
              <Button
                onClick={() => void controller.startCaptureFlow()}
                disabled={!derived.canStart}
                aria-describedby={derived.startBlocker ? "capture-blocker" : undefined}
                loading={state.busyAction === "capture"}
              >
                <Play size={16} />
                开始采集
              </Button>
            ) : null}
            {capturing && !counting && derived.captureStatus === "running" ? (
              <Button
                variant="outline"
                onClick={() =>
                  void controller.runControlAction("暂停", () => controller.api.pauseCapture())
                }
                disabled={control !== null}
                loading={control === "暂停"}
              >
                <Pause size={16} />
                暂停
              </Button>
            ) : null}
            {capturing && !counting && derived.captureStatus === "paused" ? (
              <Button
                onClick={() =>
                  void controller.runControlAction("继续", () => controller.api.resumeCapture())
                }
                disabled={control !== null}
                loading={control === "继续"}
              >
                <Play size={16} />
                继续采集
              </Button>
            ) : null}
            {capturing ? (
              <Button
                variant="outline"
                onClick={() => void controller.endOrCancelCountdown()}
                disabled={control !== null}
                loading={control === "结束"}
              >
                <Square size={16} />
                {counting ? "取消倒计时" : "结束采集"}
              </Button>
            ) : null}
          </div>
        </div>
      </section>

      <div className="capture-help">
        第一次使用？
        <Button
          variant="ghost"
          className="action-link"
          onClick={() => void controller.openDemoAction()}
          disabled={busy || capturing}
          loading={state.busyAction === "demo"}
        >
          打开示例窗口
          <ExternalLink size={16} />
        </Button>
      </div>
    </div>
  );
}
