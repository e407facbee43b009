import { LoaderCircle } from "lucide-react";
import type { ButtonHTMLAttributes } from "react";
import { cn } from "./cn";

export type ButtonVariant = "default" | "outline" | "ghost";
export type ButtonSize = "default" | "sm" | "icon";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  /** Disables the button and shows a spinner over its unchanged label. */
  loading?: boolean;
}

const variantClass: Record<ButtonVariant, string> = {
  default: "ui-button-primary",
  outline: "ui-button-outline",
  ghost: "ui-button-ghost",
};

export function Button({
  variant = "default",
  size = "default",
  loading = false,
  disabled,
  className,
  children,
  type = "button",
  ...rest
}: ButtonProps) {
  return (
    <button
      data-slot="button"
      data-variant={variant}
      data-size={size}
      type={type}
      className={cn(
        "ui-button",
        variantClass[variant],
        size !== "default" && `ui-button-${size}`,
        loading && "is-loading",
        className,
      )}
      disabled={disabled || loading}
      aria-busy={loading ? "true" : undefined}
      {...rest}
    >
      <span className="ui-button-label">{children}</span>
      {loading ? <LoaderCircle className="ui-button-spinner" aria-hidden="true" /> : null}
    </button>
  );
}
