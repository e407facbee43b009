import type { Preset } from "../backend/types";
import { Label } from "../components/Label";
import {
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
} from "../components/Select";
import type { MainWindowController } from "./mainWindow";

/** The preset picker of the capture page and the settings drawer. */
export function PresetSelect({
  label,
  presets,
  selectedId,
  controller,
  disabled,
}: {
  label: string;
  presets: readonly Preset[];
  selectedId: number | null;
  controller: MainWindowController;
  disabled: boolean;
}) {
  return (
    <Label>
      {label}
      <Select
        value={selectedId === null ? "" : String(selectedId)}
        onValueChange={(value) => {
          if (value !== "") controller.setState({ selectedPresetId: Number(value) });
        }}
        disabled={disabled}
      >
        <SelectTrigger aria-label={label}>
          <SelectValue placeholder="选择模板" />
        </SelectTrigger>
        <SelectContent>
          {presets.map((preset) => (
            <SelectItem key={preset.id} value={String(preset.id)}>
              {preset.name}
            </SelectItem>
          ))}
        </SelectContent>
      </Select>
    </Label>
  );
}
