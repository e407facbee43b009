import type { HTMLAttributes } from "react";
import { cn } from "./cn";

export interface BadgeProps extends HTMLAttributes<HTMLSpanElement> {
  variant?: "secondary";
}

export function Badge({ variant = "secondary", className, ...props }: BadgeProps) {
  return (
    <span
      data-slot="badge"
      className={cn("ui-badge", `ui-badge-${variant}`, className)}
      {...props}
    />
  );
}
