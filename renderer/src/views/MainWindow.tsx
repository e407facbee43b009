import { useEffect, useState } from "react";
import type { AppStoreApi } from "../backend/appStore";
import type { BackendApiType as BackendApi } from "../backend/backendApi";
import { MainWindowController } from "./mainWindow";
import { ProductShell } from "./ProductShell";

export interface MainWindowProps {
  api: BackendApi;
  store: AppStoreApi;
}

// The main window's page: its state and flows live in one controller per page load.
export function MainWindow({ api, store }: MainWindowProps) {
  const [controller] = useState(() => new MainWindowController(api, store));
  useEffect(() => controller.start(window), [controller]);
  return <ProductShell controller={controller} />;
}
