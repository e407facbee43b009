import * as DialogPrimitive from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import { useRef } from "react";
import type { ComponentProps, HTMLAttributes } from "react";
import { cn } from "./cn";

// Modal: focus stays inside, Escape and a primary click on the backdrop close it, and the focus
// goes back to where it was when it opened. Closing in any way first takes the focus from the
// field that has it, so the field commits as it does when the user leaves it.
export function Dialog({ onOpenChange, ...props }: ComponentProps<typeof DialogPrimitive.Root>) {
  return (
    <DialogPrimitive.Root
      data-slot="dialog"
      onOpenChange={(open) => {
        if (!open) blurFocusInDialog();
        onOpenChange?.(open);
      }}
      {...props}
    />
  );
}

// The content is removed without a blur event reaching the page, so blur before it goes.
function blurFocusInDialog(): void {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active.closest("[data-slot='dialog-content']")) {
    active.blur();
  }
}

export function DialogPortal(props: ComponentProps<typeof DialogPrimitive.Portal>) {
  return <DialogPrimitive.Portal data-slot="dialog-portal" {...props} />;
}

export function DialogClose(props: ComponentProps<typeof DialogPrimitive.Close>) {
  return <DialogPrimitive.Close data-slot="dialog-close" {...props} />;
}

export function DialogOverlay({
  className,
  ...props
}: ComponentProps<typeof DialogPrimitive.Overlay>) {
  return (
    <DialogPrimitive.Overlay
      data-slot="dialog-overlay"
      className={cn("ui-dialog-overlay", className)}
      {...props}
    />
  );
}

export function DialogContent({
  className,
  children,
  showCloseButton = true,
  onOpenAutoFocus,
  onCloseAutoFocus,
  onPointerDownOutside,
  ...props
}: ComponentProps<typeof DialogPrimitive.Content> & { showCloseButton?: boolean }) {
  // The element that had focus when the content was first shown gets it back on closing.
  const returnFocus = useRef<HTMLElement | null>(null);
  return (
    <DialogPortal>
      <DialogOverlay />
      <DialogPrimitive.Content
        data-slot="dialog-content"
        className={cn("ui-dialog-content", className)}
        onOpenAutoFocus={(event) => {
          if (!returnFocus.current && document.activeElement instanceof HTMLElement) {
            returnFocus.current = document.activeElement;
          }
          onOpenAutoFocus?.(event);
        }}
        onPointerDownOutside={(event) => {
          onPointerDownOutside?.(event);
          // only a primary click closes; Radix itself lets a middle click through
          const pointer = event.detail.originalEvent;
          if (pointer.button !== 0 || pointer.ctrlKey) event.preventDefault();
        }}
        onCloseAutoFocus={(event) => {
          onCloseAutoFocus?.(event);
          if (event.defaultPrevented) return;
          event.preventDefault();
          const target = returnFocus.current;
          returnFocus.current = null;
          if (target && target.isConnected) target.focus();
        }}
        {...props}
      >
        {children}
        {showCloseButton ? (
          <DialogPrimitive.Close
            data-slot="dialog-close"
            className="ui-dialog-close"
            aria-label="关闭"
          >
            <X aria-hidden="true" />
          </DialogPrimitive.Close>
        ) : null}
      </DialogPrimitive.Content>
    </DialogPortal>
  );
}

export function DialogHeader({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div data-slot="dialog-header" className={cn("ui-dialog-header", className)} {...props} />;
}

export function DialogTitle({ className, ...props }: ComponentProps<typeof DialogPrimitive.Title>) {
  return (
    <DialogPrimitive.Title
      data-slot="dialog-title"
      className={cn("ui-dialog-title", className)}
      {...props}
    />
  );
}

export function DialogDescription({
  className,
  ...props
}: ComponentProps<typeof DialogPrimitive.Description>) {
  return (
    <DialogPrimitive.Description
      data-slot="dialog-description"
      className={cn("ui-dialog-description", className)}
      {...props}
    />
  );
}
