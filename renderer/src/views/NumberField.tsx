import { useState, type ChangeEvent, type KeyboardEvent } from "react";
import { Input } from "../components/Input";

export interface NumberFieldProps {
  label: string;
  value: number;
  step?: number;
  min?: number;
  max?: number;
  onChange: (value: number) => void;
  className?: string;
}

// Empty or non-finite text gives null; step 1 truncates toward zero; bounds clamp.
export function parseNumberText(
  text: string,
  step: number,
  min: number,
  max?: number,
): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  let v = Number(trimmed);
  if (!Number.isFinite(v)) return null;
  if (step === 1) v = Math.trunc(v);
  if (v < min) v = min;
  if (max !== undefined && v > max) v = max;
  // -0 from truncation shows as "0"
  return v === 0 ? 0 : v;
}

export function NumberField({
  label,
  value,
  step = 1,
  min = 0,
  max,
  onChange,
  className,
}: NumberFieldProps) {
  const [text, setText] = useState(String(value));
  const [focused, setFocused] = useState(false);
  const [seenValue, setSeenValue] = useState(value);

  // A new value from outside replaces the text, unless the user is editing it.
  if (value !== seenValue) {
    setSeenValue(value);
    if (!focused) setText(String(value));
  }

  const handleChange = (event: ChangeEvent<HTMLInputElement>) => {
    const next = event.target.value;
    setText(next);
    const parsed = parseNumberText(next, step, min, max);
    if (parsed !== null && parsed === Number(next.trim()) && parsed !== value) onChange(parsed);
  };

  const commit = () => {
    setFocused(false);
    const parsed = parseNumberText(text, step, min, max);
    if (parsed === null) {
      setText(String(value));
      return;
    }
    setText(String(parsed));
    if (parsed !== value) onChange(parsed);
  };

  const handleKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") event.currentTarget.blur();
  };

  return (
    <label className={className ? `ui-label ${className}` : "ui-label"}>
      {label}
      <Input
        type="number"
        inputMode="decimal"
        step={step}
        min={min}
        max={max}
        value={text}
        onChange={handleChange}
        onFocus={() => setFocused(true)}
        onBlur={commit}
        onKeyDown={handleKeyDown}
      />
    </label>
  );
}
