import { Check, Database, RefreshCw, SlidersHorizontal, Terminal, X } from "lucide-react";
import { useEffect, useRef } from "react";
import { Button } from "../components/Button";
import {
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogHeader,
  DialogTitle,
} from "../components/Dialog";
import { Input } from "../components/Input";
import { Label } from "../components/Label";
import {
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
} from "../components/Select";
import type { PresetInput } from "../backend/types";
import { DiagnosticsSummary } from "./DiagnosticsSummary";
import type { MainWindowController } from "./mainWindow";
import { NumberField } from "./NumberField";
import { PermissionRow } from "./PermissionRow";
import { PresetSelect } from "./PresetSelect";
import type { MainWindowView } from "./useMainWindow";

export interface ToolDrawerProps {
  controller: MainWindowController;
  view: MainWindowView;
}

export function ToolDrawer({ controller, view }: ToolDrawerProps) {
  const mode = view.state.drawerMode;
  return (
    <Dialog
      open={mode !== null}
      onOpenChange={(open) => {
        if (!open) controller.setState({ drawerMode: null });
      }}
    >
      {mode !== null ? (
        <DialogContent
          className={
            view.state.platformName === "macos"
              ? "ui-drawer tool-drawer is-macos"
              : "ui-drawer tool-drawer"
          }
          showCloseButton={false}
        >
          <DialogHeader>
            <div>
              <DialogTitle>{mode === "settings" ? "采集设置" : "诊断"}</DialogTitle>
              <DialogDescription>
                {mode === "settings" ? "配置采集方式和高级设置。" : "权限、本机能力和活动记录。"}
              </DialogDescription>
            </div>
            <DialogClose asChild>
              <Button variant="ghost" size="icon" aria-label="关闭">
                <X size={16} />
              </Button>
            </DialogClose>
          </DialogHeader>
          {mode === "settings" ? (
            <SettingsPanel controller={controller} view={view} />
          ) : (
            <DiagnosticsPanel controller={controller} view={view} />
          )}
        </DialogContent>
      ) : null}
    </Dialog>
  );
}

type DraftNumberKey = Exclude<keyof PresetInput, "name">;

const draftFields: Array<{ key: DraftNumberKey; label: string; max?: number; step?: number }> = [
  { key: "overlapPx", label: "重叠像素" },
  { key: "renderDelayMs", label: "渲染等待（毫秒）" },
  { key: "rowMergeThreshold", label: "合行阈值" },
  { key: "confidenceThreshold", label: "置信度", max: 1, step: 0.05 },
  { key: "scrollChunk", label: "滚动分段" },
  { key: "maxEmptyFrames", label: "空帧上限" },
];

function SettingsPanel({ controller, view }: ToolDrawerProps) {
  const { state, store, derived } = view;
  const locked = state.busyAction !== null || derived.capturing;

  const setDraft = (patch: Partial<PresetInput>) =>
    controller.setState({ presetDraft: { ...controller.getState().presetDraft, ...patch } });

  // A refused save shows under its button, which may be at the drawer's bottom edge.
  const presetErrorRef = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (state.presetError) presetErrorRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [state.presetError]);
  // The error strip is behind the drawer: a refused settings save shows here as well.
  const settingsErrorRef = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (state.settingsError) settingsErrorRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [state.settingsError]);

  return (
    <>
      {state.settingsError && !state.advancedOpen ? (
        <p ref={settingsErrorRef} className="field-error" role="alert">
          {state.settingsError}
        </p>
      ) : null}
      <fieldset className="control-stack compact-controls" disabled={locked}>
        <PresetSelect
          label="模板"
          presets={store.presets}
          selectedId={state.selectedPresetId}
          controller={controller}
          disabled={locked}
        />
        <Label>
          方向
          <Select
            value={state.direction}
            onValueChange={(direction) => {
              controller.setState({ direction });
              controller.saveCurrentSettings({ direction });
            }}
            disabled={locked}
          >
            <SelectTrigger aria-label="方向">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              <SelectItem value="up">向上采集历史</SelectItem>
              <SelectItem value="down">向下采集后续</SelectItem>
            </SelectContent>
          </Select>
        </Label>
      </fieldset>

      <Button
        variant="ghost"
        aria-expanded={state.advancedOpen}
        aria-controls="advanced-settings"
        onClick={() => controller.setState({ advancedOpen: !controller.getState().advancedOpen })}
      >
        <SlidersHorizontal size={16} />
        {state.advancedOpen ? "收起高级设置" : "高级设置"}
      </Button>

      {state.advancedOpen ? (
        <fieldset className="advanced-grid" id="advanced-settings" disabled={locked}>
          <Label className="span-all">
            框选快捷键
            <Input
              value={state.captureShortcut}
              onChange={(event) => controller.setState({ captureShortcut: event.target.value })}
              // typing stores nothing; every loss of focus stores the settings
              onBlur={() => controller.saveCurrentSettings()}
            />
          </Label>
          <p className="field-hint span-all">
            快捷键离开输入框后保存。最大帧数为 0 时不限，滚动单位为 0 时自动校准。
          </p>
          {state.settingsError ? (
            <p ref={settingsErrorRef} className="field-error span-all" role="alert">
              {state.settingsError}
            </p>
          ) : null}
          <NumberField
            label="最大帧数"
            value={state.maxFrames}
            max={1000}
            onChange={(value) => {
              const maxFrames = Math.max(0, Math.trunc(value));
              controller.setState({ maxFrames });
              controller.saveCurrentSettings({ maxFrames });
            }}
          />
          <NumberField
            label="滚动单位"
            value={state.scrollUnits}
            max={1000}
            onChange={(scrollUnits) => {
              controller.setState({ scrollUnits });
              controller.saveCurrentSettings({ scrollUnits });
            }}
          />
          {draftFields.map((field) => (
            <NumberField
              key={field.key}
              label={field.label}
              value={state.presetDraft[field.key]}
              max={field.max}
              step={field.step}
              onChange={(value) => setDraft({ [field.key]: value })}
            />
          ))}
          <Label className="span-all">
            模板名称
            <Input
              value={state.presetDraft.name}
              onChange={(event) => setDraft({ name: event.target.value })}
            />
          </Label>
          <Button
            variant="outline"
            className="span-all"
            onClick={() => void controller.savePresetDraft()}
            disabled={state.busyAction !== null}
            loading={state.busyAction === "preset"}
          >
            <Check size={16} />
            保存为模板
          </Button>
          {state.presetError ? (
            <p ref={presetErrorRef} className="field-error span-all" role="alert">
              {state.presetError}
            </p>
          ) : null}
        </fieldset>
      ) : null}
    </>
  );
}

function DiagnosticsPanel({ controller, view }: ToolDrawerProps) {
  const { state, store, derived } = view;
  const texts = derived.platformTexts;
  const busy = state.busyAction !== null;
  return (
    <>
      <div className="permission-matrix">
        <PermissionRow
          title={texts.capturePermissionLabel}
          value={store.permissions?.screenRecording}
          actionLabel={texts.captureActionLabel}
          onAction={() => void controller.requestPermissionAction("screenRecording")}
          disabled={busy}
          loading={state.busyAction === "screenRecording"}
        />
        <PermissionRow
          title={texts.inputPermissionLabel}
          value={store.permissions?.accessibility}
          actionLabel={texts.inputActionLabel}
          onAction={() => void controller.requestPermissionAction("accessibility")}
          disabled={busy}
          loading={state.busyAction === "accessibility"}
        />
      </div>
      <div className="diagnostic-actions">
        <Button
          variant="outline"
          onClick={() => void controller.pingBackend()}
          disabled={busy}
          loading={state.busyAction === "ping"}
        >
          <Terminal size={16} />
          本机能力
        </Button>
        <Button
          variant="outline"
          onClick={() => void controller.refreshDiagnostics()}
          disabled={busy}
          loading={state.busyAction === "diagnostics"}
        >
          <RefreshCw size={16} />
          刷新诊断
        </Button>
        <Button
          variant="outline"
          onClick={() => void controller.recheckPermissions(false)}
          disabled={state.permissionRecheckBusy}
          loading={state.permissionRecheckBusy}
        >
          <RefreshCw size={16} />
          权限
        </Button>
      </div>
      <DiagnosticsSummary diagnostics={state.lastDiagnostics} />
      <Button
        variant="ghost"
        onClick={() =>
          controller.setState({ activityLogOpen: !controller.getState().activityLogOpen })
        }
      >
        <Database size={16} />
        {state.activityLogOpen ? "隐藏活动记录" : "显示活动记录"}
      </Button>
      {state.activityLogOpen ? (
        <pre className="activity-log">
          {store.log.length > 0 ? store.log.join("\n") : "暂无事件。"}
        </pre>
      ) : null}
    </>
  );
}
