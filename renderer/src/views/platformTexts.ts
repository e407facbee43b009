// Display words of the main window that depend on the platform or on a status.

export interface PlatformTexts {
  eyebrow: string;
  capturePermissionLabel: string;
  inputPermissionLabel: string;
  captureActionLabel: string;
  inputActionLabel: string;
  permissionHelp: string;
}

const macosTexts: PlatformTexts = {
  eyebrow: "本地 macOS OCR",
  capturePermissionLabel: "屏幕录制",
  inputPermissionLabel: "辅助功能",
  captureActionLabel: "打开屏幕录制设置",
  inputActionLabel: "打开辅助功能设置",
  permissionHelp:
    "请在 macOS 设置里授予这两个权限。回到 BrindleMoss 后会自动重新检查；如果系统响应较慢，可以手动点击重新检查。",
};

const otherTexts: PlatformTexts = {
  eyebrow: "本地 OCR",
  capturePermissionLabel: "屏幕采集",
  inputPermissionLabel: "输入控制",
  captureActionLabel: "检查屏幕采集",
  inputActionLabel: "检查输入控制",
  permissionHelp: "请确认本机截图和输入控制能力可用，然后回到 BrindleMoss 重新检查。",
};

export function platformTextsFor(platformName: string): PlatformTexts {
  return platformName === "macos" ? macosTexts : otherTexts;
}

export function permissionLabel(texts: PlatformTexts, kind: string): string {
  return kind === "screenRecording" ? texts.capturePermissionLabel : texts.inputPermissionLabel;
}

export function permissionWord(status: string | undefined | null): string {
  if (status === "granted") return "已授权";
  if (status === "denied") return "未授权";
  return "未检查";
}

export function permissionStatusText(status: string | undefined | null): string {
  if (status === "granted") return "已就绪，可以采集。";
  if (status === "denied") {
    return "当前 BrindleMoss.app 还未授权。请在系统设置里打开当前应用权限，然后回到这里。";
  }
  return "尚未检查。";
}

const statusLabels: Record<string, string> = {
  idle: "待开始",
  running: "进行中",
  paused: "已暂停",
  completed: "已完成",
  cancelled: "已停止",
  failed: "失败",
};

export function captureStatusLabel(status: string): string {
  return Object.prototype.hasOwnProperty.call(statusLabels, status) ? statusLabels[status] : status;
}
