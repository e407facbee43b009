import { AlertCircle, Check, Terminal } from "lucide-react";
import type { NativeDiagnostics } from "../backend/types";

export interface DiagnosticsSummaryProps {
  diagnostics: NativeDiagnostics | null;
}

export function DiagnosticsSummary({ diagnostics }: DiagnosticsSummaryProps) {
  if (!diagnostics) {
    return (
      <div className="diagnostics-empty">
        <Terminal size={18} aria-hidden="true" />
        <span>点击刷新诊断，检查当前平台、显示器、OCR 和应用数据目录。</span>
      </div>
    );
  }
  return (
    <div className="diagnostics-summary">
      <div className="diagnostics-meta">
        <strong className="diagnostics-platform">{diagnostics.platform}</strong>
        <span>{`${diagnostics.displayCount} 个显示器`}</span>
        <small>{diagnostics.appDataDir}</small>
      </div>
      {diagnostics.checks.map((check, index) => (
        <div
          key={`${index}-${check.name}`}
          className={`diagnostic-check diagnostic-${check.status}`}
        >
          <span className="diagnostic-badge" aria-hidden="true">
            {check.status === "ok" ? <Check size={14} /> : <AlertCircle size={14} />}
          </span>
          <div>
            <strong>{check.name}</strong>
            <small>{check.detail}</small>
          </div>
        </div>
      ))}
    </div>
  );
}
