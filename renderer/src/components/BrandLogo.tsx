import type { SVGAttributes } from "react";

const foldOutline = "50,8 92,50 71,50 50,29 29,50 8,50";

const logoStyle = `
.brand-logo .fold-top, .brand-logo .fold-bottom {
  transform-origin: 50px 50px;
  animation: 1600ms cubic-bezier(.22,1,.36,1) both fold-in;
}
.brand-logo .fold-bottom { animation-name: fold-back; }
@keyframes fold-in {
  0% { opacity: 0; transform: translate(-9px, -9px) rotate(-12deg); }
  25% { opacity: 1; }
  65% { transform: translate(1px, 1px) rotate(1deg); }
  100% { opacity: 1; transform: none; }
}
@keyframes fold-back {
  0% { opacity: 0; transform: translate(9px, 9px) rotate(12deg); }
  25% { opacity: 1; }
  65% { transform: translate(-1px, -1px) rotate(-1deg); }
  100% { opacity: 1; transform: none; }
}
@media (prefers-reduced-motion: reduce) {
  .brand-logo .fold-top, .brand-logo .fold-bottom { animation: none; }
}`;

export interface BrandLogoProps extends SVGAttributes<SVGSVGElement> {
  /** Alternative text; empty hides the image from assistive technology. */
  alt?: string;
}

/** The product mark: two folded halves, the lower one turned half a circle about the centre. */
export function BrandLogo({
  alt = "",
  width = 34,
  height = 34,
  className,
  ...props
}: BrandLogoProps) {
  return (
    <svg
      viewBox="0 0 100 100"
      width={width}
      height={height}
      fill="#2563eb"
      className={className ? `brand-logo ${className}` : "brand-logo"}
      role="img"
      aria-label={alt === "" ? undefined : alt}
      aria-hidden={alt === "" ? true : undefined}
      {...props}
    >
      <title>BrindleMoss · Fold</title>
      <style>{logoStyle}</style>
      <g className="fold-top">
        <polygon points={foldOutline} />
      </g>
      <g className="fold-bottom">
        <polygon points={foldOutline} transform="rotate(180 50 50)" />
      </g>
    </svg>
  );
}
