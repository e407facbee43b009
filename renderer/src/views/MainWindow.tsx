import { useEffect, useState } from "react";
import type { AppStoreApi } from "../backend/appStore";
import type { BackendApiType as BackendApi } from "../backend/backendApi";
import { MainWindowController } from "./mainWindow";
import { ProductShell } from "./ProductShell";

export interface MainWindowProps {
  api: BackendApi;
  store: AppStoreApi;
  /** A controller started before the first render; the page then keeps it for its lifetime. */
  controller?: MainWindowController;
}

// The main window's page: its state and flows live in one controller per page load.
export function MainWindow({ api, store, controller: started }: MainWindowProps) {
  const [controller] = useState(() => started ?? new MainWindowController(api, store));
  useEffect(() => (started ? undefined : controller.start(window)), [controller, started]);
  return <ProductShell controller={controller} />;
}
