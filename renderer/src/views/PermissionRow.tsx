import { CheckCircle2, ShieldCheck } from "lucide-react";
import { Button } from "../components/Button";
import { permissionStatusText } from "./platformTexts";

export interface PermissionRowProps {
  title: string;
  value: string | null | undefined;
  actionLabel: string;
  onAction: () => void;
  disabled: boolean;
  loading: boolean;
}

export function PermissionRow({
  title,
  value,
  actionLabel,
  onAction,
  disabled,
  loading,
}: PermissionRowProps) {
  const granted = value === "granted";
  return (
    <div className="permission-row">
      <div className="permission-text">
        <strong>{title}</strong>
        <span>{permissionStatusText(value)}</span>
      </div>
      <Button variant="outline" onClick={onAction} disabled={disabled} loading={loading}>
        {granted ? <CheckCircle2 size={16} /> : <ShieldCheck size={16} />}
        {granted ? "已授权" : actionLabel}
      </Button>
    </div>
  );
}
