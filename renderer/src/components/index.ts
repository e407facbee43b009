export { Badge } from "./Badge";
export { BrandLogo } from "./BrandLogo";
export { Button } from "./Button";
export type { ButtonProps, ButtonSize, ButtonVariant } from "./Button";
export {
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogHeader,
  DialogOverlay,
  DialogPortal,
  DialogTitle,
} from "./Dialog";
export { Input } from "./Input";
export { Label } from "./Label";
export { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "./Select";
export { Separator } from "./Separator";
